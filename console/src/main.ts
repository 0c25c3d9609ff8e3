import { createApp } from 'vue'
import 'element-plus/theme-chalk/base.css'
import './style.css'
import App from './App.vue'
import { router } from './router'
import { i18n } from './i18n'
import { api } from './api'
import { setNetworkMessage, setUnauthorizedHandler } from './api/http'
import { session, signOut, startRenewal } from './session'
import { showError } from './util'

const app = createApp(App)
app.use(i18n)
app.use(router)

setNetworkMessage(i18n.global.t('common.networkError'))
setUnauthorizedHandler(() => {
  if (!session.token) return
  signOut()
  const here = router.currentRoute.value
  if (here.name !== 'login') router.replace({ name: 'login', query: { next: here.fullPath } })
})
startRenewal(api.refresh)

// No failure leaves a blank page: it is reported and the page stays.
app.config.errorHandler = (err) => showError(err)
window.addEventListener('unhandledrejection', (ev) => showError(ev.reason))
router.onError(() => showError(new Error(i18n.global.t('common.pageError'))))

document.documentElement.lang = i18n.global.locale.value
app.mount('#app')
