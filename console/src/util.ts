// Messages to the user: API failures with the server's own text, copies to the clipboard.
import { ElMessage } from 'element-plus/es/components/message/index.mjs'
import 'element-plus/es/components/message/style/css'
import { ApiError } from '@/api/http'
import { i18n } from '@/i18n'

export function errorText(e: unknown): string {
  if (e instanceof ApiError) {
    // the message as the server wrote it, with its details when they tell more
    const extra = e.details.filter((d) => d && d !== e.message)
    return extra.length ? `${e.message}（${extra.join('；')}）` : e.message
  }
  if (e instanceof Error) return e.message
  return String(e)
}

export function showError(e: unknown) {
  ElMessage({ type: 'error', message: errorText(e), duration: 5000, showClose: true, grouping: true })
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
export async function busy<T>(flag: { value: boolean }, f: () => Promise<T>): Promise<T | undefined> {
  flag.value = true
  try {
    return await f()
  } catch (e) {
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
