import { createRouter, createWebHashHistory } from 'vue-router'
import { loggedIn } from '@/session'

// Hash routes: the server serves index.html only at /admin/, so every page lives behind
// that one address.
export const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/login', name: 'login', component: () => import('@/views/Login.vue'), meta: { public: true } },
    {
      path: '/',
      component: () => import('@/views/Layout.vue'),
      children: [
        { path: '', redirect: '/dashboard' },
        { path: 'dashboard', name: 'dashboard', component: () => import('@/views/Dashboard.vue') },
        { path: 'devices', name: 'devices', component: () => import('@/views/Devices.vue') },
        { path: 'devices/:id', name: 'device', component: () => import('@/views/DeviceDetail.vue') },
        { path: 'devices/:id/terminal/:kind', name: 'terminal', component: () => import('@/views/Terminal.vue') },
        { path: 'groups', name: 'groups', component: () => import('@/views/Groups.vue') },
        { path: 'users', name: 'users', component: () => import('@/views/Users.vue') },
        { path: 'settings', name: 'settings', component: () => import('@/views/Settings.vue') },
      ],
    },
    { path: '/:rest(.*)*', redirect: '/dashboard' },
  ],
})

router.beforeEach((to) => {
  if (!to.meta.public && !loggedIn()) return { name: 'login', query: to.fullPath !== '/' ? { next: to.fullPath } : {} }
  return true
})
