import { md5Hex } from './md5'

// 1536 -> "1.5 KiB"
export function formatBytes(n: number | undefined | null): string {
  const v = Number(n) || 0
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB']
  let x = Math.abs(v)
  let i = 0
  while (x >= 1024 && i < units.length - 1) {
    x /= 1024
    i++
  }
  return `${v < 0 ? '-' : ''}${i === 0 ? x : x.toFixed(x >= 100 ? 0 : 1)} ${units[i]}`
}

// The server's version order: pieces split at ".", a "-suffix" dropped, each piece
// padded to three characters; versions of different shapes never compare as current.
function normalise(v: string): string {
  return v
    .split('.')
    .map((p) => p.split('-')[0].padStart(3, '0'))
    .join('')
}

// True when the device runs an older client than the server carries, as the server's
// upgrade route decides it.
export function isOutdated(device: string, server: string): boolean {
  if (!device || !server) return false
  const a = normalise(device)
  const b = normalise(server)
  if (a.length !== b.length) return true
  return a < b
}

function day(d: Date): string {
  const p = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}/${p(d.getMonth() + 1)}/${p(d.getDate())}`
}

// The package download key of a device for a day (the server checks its own day).
export function packageKey(id: number, vkey: string, when = new Date()): string {
  return md5Hex(`${id}-${vkey}-${day(when)}`)
}

export interface Platform {
  key: string
  label: string
  system: string
  arch: string
}

export const PLATFORMS: Platform[] = [
  { key: 'linux-amd64', label: 'Linux x86-64', system: 'linux', arch: 'amd64' },
  { key: 'linux-arm', label: 'Linux ARM64', system: 'linux', arch: 'arm' },
  { key: 'windows', label: 'Windows x86-64', system: 'win', arch: 'amd64' },
]

// Absolute link of a device's ready-to-run package for a platform, with the key of the
// server's day and the ticket of the web password the package gets (without one the
// server writes a password nobody was shown).
export function packageLink(origin: string, id: number, key: string, p: Platform, ticket = ''): string {
  const q = new URLSearchParams({ key, system: p.system, arch: p.arch })
  if (ticket) q.set('ticket', ticket)
  return `${origin}/v1/client/${id}/zip?${q}`
}

// One line that fetches and starts the package on a device.
export function installCommand(link: string, p: Platform): string {
  if (p.system === 'win') {
    return `powershell -Command "Invoke-WebRequest -Uri '${link}' -OutFile tuvarid.zip; Expand-Archive -Force tuvarid.zip .; cd tuvarid; .\\start.bat"`
  }
  return `curl -fsSL -o tuvarid.zip '${link}' && unzip -o tuvarid.zip && cd tuvarid && sudo sh start.sh`
}

// "current=10&total=100" of the update's event stream -> percent 0..100
export function progressPercent(data: string): number {
  const q = new URLSearchParams(data)
  const cur = Number(q.get('current'))
  const total = Number(q.get('total'))
  if (!Number.isFinite(cur) || !Number.isFinite(total) || total <= 0) return 0
  return Math.max(0, Math.min(100, Math.floor((cur * 100) / total)))
}

// The self-update's last progress report, sent as the restart is asked for: current equals
// total. The download's reports count against a total 1.1 % above the archive's length, so
// they never meet it, except for archives too small to be real ones (total <= 100).
export function isFinalProgress(data: string): boolean {
  const q = new URLSearchParams(data)
  const cur = q.get('current')
  return !!cur && cur === q.get('total') && Number(cur) > 100
}

// "err=<text>" of the update's "error" event -> the text. The server sends the text as
// it is, not form-encoded: "&", "+" and "%" in it are the text's own.
export function updateErrorText(data: string): string {
  return data.startsWith('err=') ? data.slice(4) : data
}

// ---- tunnels ----

// A word for a POSIX shell: as it is when it holds only characters no shell treats
// specially, else in single quotes.
export function shellWord(s: string): string {
  if (/^[A-Za-z0-9_@%+=:,./-]+$/.test(s)) return s
  return `'${s.replace(/'/g, `'\\''`)}'`
}

// The local port a visitor listens on for a tunnel to `target` (IP:port): the target's
// port, moved above 1024 (plus 10000) when only root could listen on it; 10000 when the
// target names no single port.
export function visitorLocalPort(target: string): number {
  const port = Number(target.slice(target.lastIndexOf(':') + 1))
  if (!Number.isInteger(port) || port < 1 || port > 65535) return 10000
  return port < 1024 ? port + 10000 : port
}

// The command that runs a visitor of a secret or p2p tunnel on a second machine:
// `bridge` is the address the device packages connect to (HOST:PORT).
export function visitorCommand(mode: string, bridge: string, password: string, target: string): string {
  return `tuvarid visit -mode ${mode} -server ${bridge} -password ${shellWord(password)} -local 127.0.0.1:${visitorLocalPort(target)}`
}

// The bridge address of the device packages: the host the console was loaded from and
// the bridge port.
export function bridgeAddress(hostname: string, bridgePort: number): string {
  return `${hostname}:${bridgePort}`
}

export interface Account {
  user: string
  password: string
}

// The accounts a new proxy tunnel is offered: the device's own login when it has one
// (socks5 asks for that login when a tunnel has no accounts), else `fresh`.
export function prefilledAccounts(mode: string, device: Account | null, fresh: Account): Account[] {
  if (mode === 'socks5' && device?.user && device.password) return [{ ...device }]
  return [fresh]
}

// A tunnel target with a port range ("IP:first-last") split into its parts, or null.
export function targetRange(target: string): { ip: string; first: number; last: number } | null {
  const m = /^([^:]*):(\d+)-(\d+)$/.exec(target.trim())
  return m ? { ip: m[1], first: Number(m[2]), last: Number(m[3]) } : null
}
