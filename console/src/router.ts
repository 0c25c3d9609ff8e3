import { createRouter, createWebHashHistory } from 'vue-router'
import { loggedIn } from '@/session'

const pages = () => import('@/views/pages')

// Hash routes: the server serves index.html only at /admin/, so every page lives behind
// that one address.
export const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/login', name: 'login', component: () => import('@/views/Login.vue'), meta: { public: true } },
    {
      path: '/',
      component: () => pages().then((m) => m.Layout),
      children: [
        { path: '', redirect: '/dashboard' },
        { path: 'dashboard', name: 'dashboard', component: () => import('@/views/Dashboard.vue') },
        { path: 'devices', name: 'devices', component: () => pages().then((m) => m.Devices) },
        { path: 'devices/:id', name: 'device', component: () => pages().then((m) => m.DeviceDetail) },
        { path: 'devices/:id/terminal/:kind', name: 'terminal', component: () => import('@/views/Terminal.vue') },
        { path: 'groups', name: 'groups', component: () => pages().then((m) => m.Groups) },
        { path: 'users', name: 'users', component: () => pages().then((m) => m.Users) },
        { path: 'settings', name: 'settings', component: () => pages().then((m) => m.Settings) },
      ],
    },
    { path: '/:rest(.*)*', redirect: '/dashboard' },
  ],
})

router.beforeEach((to) => {
  if (!to.meta.public && !loggedIn()) return { name: 'login', query: to.fullPath !== '/' ? { next: to.fullPath } : {} }
  return true
})
