import { createRouter, createWebHashHistory } from 'vue-router'
import { loggedIn, session } from '@/session'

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
        // private networks span every account's devices: levels 1 and 2 only
        { path: 'groups', name: 'groups', component: () => pages().then((m) => m.Groups), meta: { administers: true } },
        // the audit log covers every account: levels 1 and 2 only
        { path: 'audit', name: 'audit', component: () => pages().then((m) => m.Audit), meta: { administers: true } },
        { path: 'users', name: 'users', component: () => pages().then((m) => m.Users) },
        { path: 'settings', name: 'settings', component: () => pages().then((m) => m.Settings) },
      ],
    },
    { path: '/:rest(.*)*', redirect: '/dashboard' },
  ],
})

router.beforeEach((to) => {
  if (!to.meta.public && !loggedIn()) return { name: 'login', query: to.fullPath !== '/' ? { next: to.fullPath } : {} }
  const level = session.user?.level ?? 0
  if (to.meta.administers && level !== 1 && level !== 2) return { name: 'dashboard' }
  return true
})
