// What the browser tests share: a private tuvaris install (with the built console beside
// it), tuvarid installs, free loopback ports, the captcha's answer from the database,
// Chromium driven through playwright-core, and bounded waits on conditions.
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { chromium } from 'playwright-core'

export const BIN = process.env.TUVARIS_BIN
export const DAEMON_BIN = process.env.TUVARID_BIN || (BIN ? path.join(path.dirname(BIN), 'tuvarid') : '')
export const SOURCE = process.env.TUVARIS_SOURCE || path.resolve(import.meta.dirname, '../..')
export const WWW = process.env.TUVARIS_WWW || (BIN ? path.join(path.dirname(BIN), 'www') : '')
export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium'
export const SHOTS = process.env.CONSOLE_SHOTS_DIR || path.join(os.tmpdir(), 'console-shots')
let tmp
function TMP() {
  if (!tmp) {
    tmp = process.env.CONSOLE_TMP_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'console-e2e-'))
    fs.mkdirSync(tmp, { recursive: true })
  }
  return tmp
}

// ---- waiting

export async function eventually(fn, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout
  let last
  for (;;) {
    try {
      const v = await fn()
      if (v) return v
    } catch (e) {
      last = e
    }
    if (Date.now() > deadline) throw new Error(`${what} never held within ${timeout} ms (last error ${last})`)
    await new Promise((r) => setTimeout(r, interval))
  }
}

// ---- ports: drawn below the ephemeral range and away from the tunnels' range
const handedOut = new Set()
function bindable(port) {
  return new Promise((resolve) => {
    const s = net.createServer()
    s.once('error', () => resolve(false))
    s.listen(port, '0.0.0.0', () => s.close(() => resolve(true)))
  })
}
export async function freePort() {
  for (let i = 0; i < 500; i++) {
    const p = 20100 + Math.floor(Math.random() * 12600)
    if (!handedOut.has(p) && (await bindable(p))) {
      handedOut.add(p)
      return p
    }
  }
  throw new Error('no free port')
}

// ---- processes
const children = new Set()
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL')
})

function startProcess(exe, cwd, outFile) {
  const out = fs.openSync(outFile, 'a')
  const child = spawn(exe, [], { cwd: '/', stdio: ['ignore', out, out], env: { ...process.env, TVS_DEBUG: '', DEBUG_TUVARIS: '' } })
  fs.closeSync(out)
  children.add(child)
  child.on('exit', () => children.delete(child))
  return child
}

async function stopProcess(child) {
  if (!child || child.exitCode !== null) return
  const ended = new Promise((r) => child.once('exit', r))
  child.kill('SIGTERM')
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000)
  await ended
  clearTimeout(timer)
}

// A tuvaris install of its own: the executable linked into a folder with its configs
// and the built console as `www` beside it.
export class Server {
  // settings: [Settings] keys of tvs.toml to set, e.g. { ReleaseURL: '...' }
  static async start(name, { settings = {} } = {}) {
    const s = new Server(name)
    s.settings = settings
    await s.init()
    return s
  }

  constructor(name) {
    this.root = path.join(TMP(), name)
    fs.rmSync(this.root, { recursive: true, force: true })
    fs.mkdirSync(path.join(this.root, 'configs'), { recursive: true })
  }

  async init() {
    this.exe = path.join(this.root, 'tuvaris')
    try {
      fs.linkSync(BIN, this.exe)
    } catch {
      fs.copyFileSync(BIN, this.exe)
      fs.chmodSync(this.exe, 0o755)
    }
    fs.symlinkSync(WWW, path.join(this.root, 'www'))
    this.bridgePort = await freePort()
    this.webPort = await freePort()
    let toml = fs.readFileSync(path.join(SOURCE, 'configs', 'tvs.toml'), 'utf8')
    toml = toml.replace('Port = 8024', `Port = ${this.bridgePort}`).replace('  Port = 8025', `  Port = ${this.webPort}`)
    for (const [k, v] of Object.entries(this.settings ?? {})) {
      const line = new RegExp(`^  ${k} = .*$`, 'm')
      if (!line.test(toml)) throw new Error(`tvs.toml has no setting ${k}`)
      toml = toml.replace(line, `  ${k} = ${JSON.stringify(v)}`)
    }
    fs.writeFileSync(path.join(this.root, 'configs', 'tvs.toml'), toml)
    this.proc = startProcess(this.exe, this.root, path.join(this.root, 'tuvaris.out'))
    await eventually(() => this.logged('run'), { what: 'tuvaris start' })
    await eventually(() => this.get('/v1/health').then((r) => r.ok), { what: 'web port' })
    this.origin = `http://127.0.0.1:${this.webPort}`
  }

  get(p) {
    return fetch(`http://127.0.0.1:${this.webPort}${p}`)
  }

  logRecords() {
    const dir = path.join(this.root, 'configs', 'logs')
    if (!fs.existsSync(dir)) return []
    const out = []
    for (const f of fs.readdirSync(dir).sort()) {
      if (!f.endsWith('.log') || f === 'crash.log') continue
      const lines = fs.readFileSync(path.join(dir, f), 'utf8').split('\n')
      lines.pop() // the last line may be unfinished
      for (const l of lines) if (l) out.push(JSON.parse(l))
    }
    return out
  }

  logged(msg) {
    return this.logRecords().some((r) => r.msg === msg)
  }

  // the captcha's answer, as only a person looking at the picture would know it
  captchaAnswer(id) {
    const db = path.join(this.root, 'configs', 'data.db')
    return execFileSync('sqlite3', [db, `SELECT answer FROM vcodes WHERE id = ${Number(id)}`], { encoding: 'utf8' }).trim()
  }

  async stop() {
    await stopProcess(this.proc)
  }
}

// A tuvarid install with its own tvd.toml; `binary` (the executable's bytes) stands in
// for this build's tuvarid, e.g. one that reports another version.
export class Device {
  constructor(server, key, webPort, name = 'device', { binary } = {}) {
    this.root = path.join(server.root, '..', `${path.basename(server.root)}-${name}`)
    fs.rmSync(this.root, { recursive: true, force: true })
    fs.mkdirSync(path.join(this.root, 'configs'), { recursive: true })
    this.exe = path.join(this.root, 'tuvarid')
    if (binary) fs.writeFileSync(this.exe, binary)
    else fs.copyFileSync(DAEMON_BIN, this.exe)
    fs.chmodSync(this.exe, 0o755)
    fs.writeFileSync(
      path.join(this.root, 'configs', 'tvd.toml'),
      `ServerAddr = "127.0.0.1:${server.bridgePort}"\nVkey = "${key}"\nConnType = "tcp"\n` +
        `[Web]\nUsername = "tuvarid"\nPassword = "a console password"\nPort = ${webPort}\nBind = "127.0.0.1"\n`,
    )
  }

  start() {
    this.proc = startProcess(this.exe, this.root, path.join(this.root, 'tuvarid.out'))
  }

  async stop() {
    await stopProcess(this.proc)
  }
}

// A TCP echo service on loopback, standing in for a service in the device's network.
export function echoService() {
  return new Promise((resolve) => {
    const srv = net.createServer((c) => c.pipe(c))
    srv.listen(0, '127.0.0.1', () => resolve(srv))
  })
}

export function roundtrip(port, payload = 'hello tunnel') {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1')
    let got = ''
    s.setTimeout(5000, () => s.destroy(new Error('timeout')))
    s.on('connect', () => s.write(payload))
    s.on('data', (d) => {
      got += d
      if (got.length >= payload.length) s.end()
    })
    s.on('close', () => resolve(got))
    s.on('error', reject)
  })
}

// ---- browser

export async function launch() {
  // playwright starts Chromium with a fresh profile folder of its own each time
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  })
  return browser
}

// What Chromium refused under the console's Content-Security-Policy, on every page opened
// through newPage (and the pages of its context).
export const cspRefusals = []

export async function newPage(browser, opts = {}) {
  const context = await browser.newContext({ viewport: { width: 1366, height: 800 }, locale: 'zh-CN', ...opts })
  context.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) cspRefusals.push(`${m.location().url}: ${m.text()}`)
  })
  const page = await context.newPage()
  page.setDefaultTimeout(15000)
  return page
}

// Dialogs fade and zoom in and out: waits until nothing on the page moves (endless
// animations, like a blinking cursor, aside).
export function settled(page) {
  return page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity),
  )
}

export async function screenshot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true })
  const file = path.join(SHOTS, `${name}.png`)
  await settled(page)
  await page.screenshot({ path: file })
  return file
}

// Logs in through the login form: the captcha piece is dragged to the answer the
// database holds. Answers the login's response.
export async function login(page, server, username, password) {
  await page.locator('input[name=username]').fill(username)
  await page.locator('input[name=password]').fill(password)
  const captcha = page.waitForResponse((r) => r.url().endsWith('/v1/captcha') && r.request().method() === 'POST')
  await page.getByRole('button', { name: /登录|Log in/ }).first().click()
  const { captcha_id } = await (await captcha).json()
  const [x] = server.captchaAnswer(captcha_id).split(',').map(Number)
  const img = page.locator('.slide img.master')
  await eventually(() => img.evaluate((e) => e.complete && e.naturalWidth > 0), { what: 'captcha picture' })
  await settled(page)
  const box = await img.boundingBox()
  const natural = await img.evaluate((e) => e.naturalWidth)
  const handle = page.locator('[data-test=captcha-handle]')
  // The loading mask fades out over the puzzle after the picture arrives, and its fade
  // may not have started yet when nothing is seen moving: a press on the mask is lost.
  // Wait until the press lands on the handle itself.
  let sx, sy
  await eventually(async () => {
    const hb = await handle.boundingBox()
    sx = hb.x + hb.width / 2
    sy = hb.y + hb.height / 2
    return page.evaluate(
      ([x, y]) =>
        !document.querySelector('.slide .el-loading-mask') &&
        !!document.elementFromPoint(x, y)?.closest('[data-test=captcha-handle]'),
      [sx, sy],
    )
  }, { what: 'captcha handle free to press' })
  const answer = page.waitForResponse((r) => r.url().endsWith('/v1/login'))
  await page.mouse.move(sx, sy)
  await page.mouse.down()
  await page.mouse.move(sx + (x * box.width) / natural, sy + 2, { steps: 12 })
  await page.mouse.up()
  return answer
}

// ---- phone width and language

export const PHONE = { width: 390, height: 844 }
export const DESKTOP = { width: 1366, height: 800 }

// Visible texts holding Han characters, outside what users wrote themselves (marked
// data-user-text: device names, remarks, account names), the server's own words kept as a
// detail (data-server-text) and the switch that names the other language in its own script.
export function hanTexts(page) {
  return page.evaluate(() => {
    const allowed = '[data-user-text], [data-server-text], .lang-switch'
    const out = []
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent.trim()
      if (!/\p{Script=Han}/u.test(text)) continue
      const el = n.parentElement
      if (!el || el.closest(allowed)) continue
      const style = getComputedStyle(el)
      if (style.visibility === 'hidden' || style.display === 'none' || !el.getClientRects().length) continue
      if (el.closest('[aria-hidden=true], .el-popper[style*="display: none"]')) continue
      out.push(text)
    }
    // attributes a user sees: placeholders and titles
    for (const el of document.querySelectorAll('[placeholder], [title], [aria-label]')) {
      if (el.closest(allowed) || !el.getClientRects().length) continue
      for (const a of ['placeholder', 'title', 'aria-label']) {
        const v = el.getAttribute(a)
        if (v && /\p{Script=Han}/u.test(v)) out.push(`${a}=${v}`)
      }
    }
    return out
  })
}

// What a phone user cannot reach: the page wider than the screen, header controls or
// an open dialog outside it.
export function phoneProblems(page) {
  return page.evaluate(() => {
    const w = window.innerWidth
    const out = []
    if (document.documentElement.scrollWidth > w + 1) out.push(`page ${document.documentElement.scrollWidth}px wide`)
    for (const sel of ['[data-test=nav-open]', '[data-test=logout]', '.lang-switch']) {
      const el = document.querySelector(sel)
      const r = el?.getBoundingClientRect()
      if (!r || r.width === 0 || r.left < 0 || r.right > w + 1) out.push(`${sel} not on screen`)
    }
    for (const d of document.querySelectorAll('.el-dialog, .el-message-box')) {
      const r = d.getBoundingClientRect()
      if (r.width && (r.left < 0 || r.right > w + 1)) out.push(`dialog ${Math.round(r.left)}..${Math.round(r.right)} of ${w}`)
    }
    return out
  })
}
