// Calls of the JSON API under /v1. A failure becomes an ApiError that carries the
// server's message, its reason code and details (util.ts says what they mean).
import { session } from '@/session'

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly reason = '',
    readonly details: string[] = [],
  ) {
    super(message)
  }
}

type Query = Record<string, string | number | boolean | undefined>

export interface RequestOptions {
  body?: unknown
  query?: Query
  auth?: boolean
}

// Called when the server no longer accepts the login (401).
let onUnauthorized: () => void = () => {}
export function setUnauthorizedHandler(f: () => void) {
  onUnauthorized = f
}

let networkMessage = 'Network error'
export function setNetworkMessage(m: string) {
  networkMessage = m
}

function errorFrom(status: number, value: unknown, statusText: string): ApiError {
  if (value && typeof value === 'object') {
    const v = value as { msg?: unknown; reason?: unknown; details?: unknown }
    const details = Array.isArray(v.details) ? v.details.map(String) : []
    const msg = typeof v.msg === 'string' && v.msg ? v.msg : details[0] || `HTTP ${status} ${statusText}`
    return new ApiError(msg, status, typeof v.reason === 'string' ? v.reason : '', details)
  }
  if (typeof value === 'string' && value) return new ApiError(value, status)
  return new ApiError(`HTTP ${status} ${statusText}`.trim(), status)
}

export async function request<T>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
  let url = '/v1' + path
  if (opts.query) {
    const q = new URLSearchParams()
    for (const [k, v] of Object.entries(opts.query)) if (v !== undefined && v !== '') q.set(k, String(v))
    const s = q.toString()
    if (s) url += (url.includes('?') ? '&' : '?') + s
  }
  const headers: Record<string, string> = {}
  let body: string | undefined
  if (opts.body !== undefined) {
    headers['Content-Type'] = 'application/json'
    body = JSON.stringify(opts.body)
  }
  const auth = opts.auth !== false
  if (auth && session.token) headers.Authorization = 'Bearer ' + session.token
  let res: Response
  try {
    // lists carry an ETag: revalidate instead of trusting a cached copy
    res = await fetch(url, { method, headers, body, cache: 'no-cache' })
  } catch {
    throw new ApiError(networkMessage, 0)
  }
  const text = await res.text()
  let value: unknown = undefined
  if (text) {
    try {
      value = JSON.parse(text)
    } catch {
      value = text
    }
  }
  if (!res.ok) {
    const err = errorFrom(res.status, value, res.statusText)
    if (res.status === 401 && auth) onUnauthorized()
    throw err
  }
  return value as T
}

export const get = <T>(path: string, query?: Query) => request<T>('GET', path, { query })
export const post = <T>(path: string, body?: unknown) => request<T>('POST', path, { body: body ?? {} })
export const put = <T>(path: string, body?: unknown) => request<T>('PUT', path, { body: body ?? {} })
export const del = <T>(path: string) => request<T>('DELETE', path)
