// Times as the console shows them, in the chosen language. The server writes list times in
// a Chinese relative form ("今天 12:11", "昨天 08:00", "前天 …", "04-05 09:07",
// "2023-04-05 09:07") and records in full ("2027-01-03 10:30:00" or RFC 3339); both are
// read back into a moment of the browser's day and written anew.

export type TimeLang = 'zh-CN' | 'en'

const pad = (n: number) => String(n).padStart(2, '0')
const hm = (d: Date) => `${pad(d.getHours())}:${pad(d.getMinutes())}`

const atDay = (base: Date, back: number, h: number, m: number) =>
  new Date(base.getFullYear(), base.getMonth(), base.getDate() - back, h, m)

const RELATIVE: Record<string, number> = { 今天: 0, 昨天: 1, 前天: 2 }

// The moment a server time text stands for, or null for empty or unreadable text.
export function parseServerTime(text: string | null | undefined, now = new Date()): Date | null {
  const s = (text ?? '').trim()
  if (!s) return null
  let m = /^(今天|昨天|前天)\s*(\d{1,2}):(\d{2})$/.exec(s)
  if (m) return atDay(now, RELATIVE[m[1]], Number(m[2]), Number(m[3]))
  m = /^(\d{2})-(\d{2}) (\d{2}):(\d{2})$/.exec(s)
  if (m) return new Date(now.getFullYear(), Number(m[1]) - 1, Number(m[2]), Number(m[3]), Number(m[4]))
  m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?$/.exec(s)
  // the zero time of a record never set ("0001-01-01 00:00:00") is no moment
  if (m && Number(m[1]) <= 1) return null
  if (m) return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), Number(m[6] ?? 0))
  m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(s)
  if (m) return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]))
  // RFC 3339 with a zone
  if (/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(s)) {
    const d = new Date(s)
    if (!Number.isNaN(d.getTime()) && d.getFullYear() > 1) return d
  }
  return null
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec']

// Whole calendar days from d back to now (0 today, 1 yesterday; negative in the future).
function daysBack(d: Date, now: Date): number {
  const a = Date.UTC(now.getFullYear(), now.getMonth(), now.getDate())
  const b = Date.UTC(d.getFullYear(), d.getMonth(), d.getDate())
  return Math.round((a - b) / 86400000)
}

// A moment written relative to today: today, yesterday, the day before, else the date
// (with its year when that is not this year's).
export function formatMoment(d: Date, lang: TimeLang, now = new Date()): string {
  const back = daysBack(d, now)
  const sameYear = d.getFullYear() === now.getFullYear()
  if (lang === 'en') {
    if (back === 0) return `today ${hm(d)}`
    if (back === 1) return `yesterday ${hm(d)}`
    if (back === 2) return `2 days ago ${hm(d)}`
    const day = `${MONTHS[d.getMonth()]} ${d.getDate()}`
    return sameYear ? `${day}, ${hm(d)}` : `${day}, ${d.getFullYear()}, ${hm(d)}`
  }
  if (back >= 0 && back <= 2) return `${['今天', '昨天', '前天'][back]} ${hm(d)}`
  const md = `${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
  return sameYear ? `${md} ${hm(d)}` : `${d.getFullYear()}-${md} ${hm(d)}`
}

// A day without its time (a last login's date): today, yesterday, else the date.
export function formatDay(d: Date, lang: TimeLang, now = new Date()): string {
  const back = daysBack(d, now)
  const sameYear = d.getFullYear() === now.getFullYear()
  if (lang === 'en') {
    if (back === 0) return 'today'
    if (back === 1) return 'yesterday'
    const day = `${MONTHS[d.getMonth()]} ${d.getDate()}`
    return sameYear ? day : `${day}, ${d.getFullYear()}`
  }
  if (back >= 0 && back <= 2) return ['今天', '昨天', '前天'][back]
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
}

// A server time text in the chosen language; text that is no time stays as it is.
export function formatServerTime(text: string | null | undefined, lang: TimeLang, now = new Date()): string {
  const d = parseServerTime(text, now)
  if (!d) return (text ?? '').trim()
  if (/^\d{4}-\d{2}-\d{2}$/.test((text ?? '').trim())) return formatDay(d, lang, now)
  return formatMoment(d, lang, now)
}

// A run time as the server writes it ("1h5m", "26h0m", "5m", "0s"); "未运行" is a device
// that does not run.
export function formatRuntime(text: string | null | undefined, lang: TimeLang): string {
  const s = (text ?? '').trim()
  if (s === '未运行') return lang === 'en' ? 'not running' : s
  if (lang !== 'en') return s.replace(/(\d+)h/, '$1 小时 ').replace(/(\d+)m$/, '$1 分钟').replace(/^(\d+)s$/, '$1 秒').trim()
  return s.replace(/(\d+)h/, '$1 h ').replace(/(\d+)m$/, '$1 min').replace(/^(\d+)s$/, '$1 s').trim()
}
