// The login: its token, when it ends, the user. Kept in localStorage so that a reload
// stays logged in; renewed a while before it ends.
import { reactive } from 'vue'
import type { LoginAnswer, LoginUser } from '@/api'

const KEY = 'tuvaris.session'
// renew this long before the end (and never more often than every minute)
const RENEW_BEFORE_S = 15 * 60

interface Stored {
  token: string
  expiredAt: number // Unix seconds
  user: LoginUser | null
  mustReset: boolean
}

function load(): Stored {
  try {
    const s = JSON.parse(localStorage.getItem(KEY) || 'null') as Stored | null
    if (s && s.token && s.expiredAt * 1000 > Date.now()) return s
  } catch {
    /* a damaged entry counts as none */
  }
  return { token: '', expiredAt: 0, user: null, mustReset: false }
}

export const session = reactive<Stored>(load())

function save() {
  if (session.token) localStorage.setItem(KEY, JSON.stringify(session))
  else localStorage.removeItem(KEY)
}

let timer: ReturnType<typeof setTimeout> | undefined
let renew: (() => Promise<{ token: string; expired_at: number }>) | undefined

function schedule() {
  clearTimeout(timer)
  if (!session.token || !renew) return
  const wait = Math.max(60, session.expiredAt - Date.now() / 1000 - RENEW_BEFORE_S)
  timer = setTimeout(async () => {
    try {
      const r = await renew!()
      session.token = r.token
      session.expiredAt = r.expired_at
      save()
    } catch {
      /* a 401 ends the session through the API's handler; other failures retry */
    }
    schedule()
  }, wait * 1000)
}

// The call that renews the token (the API module, given here to avoid a cycle).
export function startRenewal(f: () => Promise<{ token: string; expired_at: number }>) {
  renew = f
  schedule()
}

export function signIn(a: LoginAnswer) {
  session.token = a.token
  session.expiredAt = a.expired_at
  session.user = a.user
  session.mustReset = !!a.is_reset_account
  save()
  schedule()
}

export function signOut() {
  clearTimeout(timer)
  session.token = ''
  session.expiredAt = 0
  session.user = null
  session.mustReset = false
  save()
}

export const loggedIn = () => !!session.token && session.expiredAt * 1000 > Date.now()
