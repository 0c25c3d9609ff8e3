// Messages to the user (failures in the console's words, copies to the clipboard) and
// server times in the chosen language.
import { ElMessage } from 'element-plus/es/components/message/index.mjs'
import 'element-plus/es/components/message/style/css'
import { h } from 'vue'
import { ApiError } from '@/api/http'
import { i18n } from '@/i18n'
import { knownText, meaningOf } from '@/lib/messages'
import { formatMoment, formatRuntime, formatServerTime, type TimeLang } from '@/lib/time'

// The reasons' own messages: a failure that carries only one of them says nothing more.
const REASON_TEXTS: Record<string, string> = {
  ErrBadRequest: '请求参数有误', ErrStore: '数据发生错误', ErrServer: '服务器发生错误', ErrUnauthorizedToken: '用户已过期或错误',
  ErrJSON: 'JSON 编解码出错', ErrNotFound: '资源未找到', ErrUsedLogic: '使用逻辑错误', ErrPermissionDenied: '没有该资源的权限',
  ErrTimeout: '请求超时', ErrServiceUnavailable: '服务暂时不可用', ErrNetworkError: '网络连接错误',
  ErrNameOrPasswd: '用户名或密码错误', ErrCaptchaWrong: '验证码错误', ErrAccountDisabled: '登录限制', ErrDeviceOffline: '设备离线',
  ErrTooManyRequests: '请求频率过高', ErrRateLimit: '请求频率过高', ErrDevice: '设备异常', ErrAddNewDevice: '请重新添加此设备',
}

const lang = (): TimeLang => (i18n.global.locale.value === 'en' ? 'en' : 'zh-CN')

// A server time text (relative or full) in the chosen language.
export const when = (text: string | null | undefined) => formatServerTime(text, lang())
export const runtime = (text: string | null | undefined) => formatRuntime(text, lang())
// A Unix time (seconds) the same way.
export const whenUnix = (at: number) => formatMoment(new Date(at * 1000), lang())

// The operator's message for a failure, in the chosen language: what the server's texts
// are known to mean, else what their reason means (in Chinese: those texts themselves). The server's own text is kept only as
// a detail, and only when it says something the console does not know.
export function describe(e: unknown): { text: string; detail: string; field?: string } {
  if (e instanceof ApiError) {
    if (e.status === 0) return { text: i18n.global.t('err.network'), detail: '' }
    const m = meaningOf(e.reason, [e.message, ...e.details])
    // in Chinese the server's own words stand as it wrote them: the texts that were
    // recognised, else its reason's message; other languages get the console's translation
    const zh = lang() !== 'en'
    const known = [e.message, ...e.details].filter((x, i, all) => knownText(x) && all.indexOf(x) === i)
    const text = zh && known.length
      ? known[0] + (known.length > 1 ? `（${known.slice(1).join('；')}）` : '')
      : zh && REASON_TEXTS[e.reason] ? REASON_TEXTS[e.reason] : i18n.global.t(`err.${m.key}`, m.params ?? {})
    const fallback = !knownText(e.message) && !e.details.some((d) => knownText(d))
    const generic = e.message === REASON_TEXTS[e.reason] || /^HTTP \d+/.test(e.message)
    return { text, detail: fallback && !generic && e.message !== text ? e.message : '', field: m.field }
  }
  if (e instanceof Error) return { text: e.message, detail: '' }
  return { text: String(e), detail: '' }
}

export const errorText = (e: unknown) => describe(e).text

// The form field a failure is about, with its message (none when it names no field).
export function fieldError(e: unknown): { field: string; text: string } | null {
  const d = describe(e)
  return d.field ? { field: d.field, text: d.text } : null
}

export function showError(e: unknown) {
  const d = describe(e)
  const message = d.detail
    ? h('div', [h('div', d.text), h('div', { class: 'err-detail', 'data-server-text': '' }, `${i18n.global.t('err.detail')}: ${d.detail}`)])
    : d.text
  ElMessage({ type: 'error', message, duration: 5000, showClose: true, grouping: true })
}

export function showOk(message: string) {
  ElMessage({ type: 'success', message, duration: 2000 })
}

// Clipboard access needs a secure context; plain http falls back to a hidden text area.
export async function copyText(text: string) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text)
    } else {
      const ta = document.createElement('textarea')
      ta.value = text
      ta.style.position = 'fixed'
      ta.style.opacity = '0'
      document.body.appendChild(ta)
      ta.select()
      document.execCommand('copy')
      ta.remove()
    }
    showOk(i18n.global.t('common.copied'))
  } catch (e) {
    showError(e)
  }
}

// Runs an action with a busy flag for its button and reports its failure.
// onError sees the failure first (to mark the field at fault).
export async function busy<T>(flag: { value: boolean }, f: () => Promise<T>, onError?: (e: unknown) => void): Promise<T | undefined> {
  flag.value = true
  try {
    return await f()
  } catch (e) {
    onError?.(e)
    showError(e)
    return undefined
  } finally {
    flag.value = false
  }
}

// A random device key: 16 letters and digits, as the server draws them.
export function randomKey(n = 16): string {
  const abc = 'abcdefghijklmnopqrstuvwxyz0123456789'
  const bytes = crypto.getRandomValues(new Uint8Array(n))
  return Array.from(bytes, (b) => abc[b % abc.length]).join('')
}
