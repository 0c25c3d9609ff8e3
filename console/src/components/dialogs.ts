// Confirmations and prompts (Element Plus's message box, with its styles).
import { ElMessageBox } from 'element-plus/es/components/message-box/index.mjs'
import 'element-plus/es/components/message-box/style/css'
import { i18n } from '@/i18n'

const t = (k: string, v?: Record<string, unknown>) => i18n.global.t(k, v ?? {})

export async function confirm(message: string): Promise<boolean> {
  try {
    await ElMessageBox.confirm(message, { type: 'warning', confirmButtonText: t('common.ok'), cancelButtonText: t('common.cancel') })
    return true
  } catch {
    return false
  }
}

export async function prompt(title: string, value: string): Promise<string | null> {
  try {
    const r = await ElMessageBox.prompt(title, {
      inputValue: value,
      confirmButtonText: t('common.ok'),
      cancelButtonText: t('common.cancel'),
      inputValidator: (v: string) => !!v.trim() || t('common.required'),
    })
    return (r as { value: string }).value.trim()
  } catch {
    return null
  }
}
