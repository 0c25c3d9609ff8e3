// The console in Chromium against a real tuvaris and tuvarid on loopback. Each test
// leaves a screenshot of the page it ends on in CONSOLE_SHOTS_DIR.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import http from 'node:http'
import net from 'node:net'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { gzipSync } from 'node:zlib'
import { DAEMON_BIN, DESKTOP, Device, PHONE, SHOTS, SOURCE, Server, cspRefusals, echoService, eventually, freePort, hanTexts, launch, login, newPage, phoneProblems, roundtrip, screenshot, settled } from './harness.mjs'

const LOGIN_BUDGET = 300 * 1024 // gzip-compressed JS and CSS of the login page
// Each page should paint within 1 s on loopback; the figures go to figures.json and
// bench/RESULTS.md. The assertion is looser, since the test machine is shared with
// builds: it catches a page that hangs or waits on something it should not.
const FIRST_PAINT_TARGET_MS = 1000
const FIRST_PAINT_LIMIT_MS = 3000

let browser
before(async () => {
  browser = await launch()
})
after(async () => {
  await browser?.close()
})

// The method a SOCKS5 server picks for a client that offers "no authentication" only.
function socksGreeting(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1', () => c.write(Buffer.from([5, 1, 0])))
    let got = Buffer.alloc(0)
    c.on('data', (d) => {
      got = Buffer.concat([got, d])
      if (got.length >= 2) {
        c.destroy()
        resolve(got.subarray(0, 2))
      }
    })
    c.on('error', () => resolve(null))
    c.on('close', () => resolve(null))
    c.setTimeout(3000, () => c.destroy())
  })
}

const errorText = (page) => page.locator('[data-test=login-error]').innerText()

describe('an operator', { timeout: 180000 }, () => {
  let server
  let page
  let device
  let echo
  let deviceId
  let key
  const figures = { firstPaint: {}, login: {} }

  before(async () => {
    server = await Server.start('operator')
    echo = await echoService()
  })
  after(async () => {
    await device?.stop()
    echo?.close()
    await server?.stop()
    fs.mkdirSync(SHOTS, { recursive: true })
    fs.writeFileSync(path.join(SHOTS, 'figures.json'), JSON.stringify(figures, null, 2))
  })

  test('opens the login page within its budget, in Chinese', async () => {
    page = await newPage(browser)
    const assets = []
    page.on('response', async (r) => {
      const type = r.request().resourceType()
      if (type === 'script' || type === 'stylesheet') assets.push(r)
    })
    await page.goto(`${server.origin}/admin/`)
    await page.locator('.login-card').waitFor()
    await page.waitForLoadState('networkidle')
    let raw = 0
    let gz = 0
    for (const r of assets) {
      const body = await r.body()
      raw += body.length
      gz += gzipSync(body, { level: 9 }).length
    }
    figures.login = { files: assets.length, raw, gzip: gz }
    console.log(`login page: ${assets.length} JS/CSS files, ${raw} bytes, ${gz} bytes gzip -9`)
    assert.ok(gz < LOGIN_BUDGET, `login page loads ${gz} bytes gzip, budget ${LOGIN_BUDGET}`)
    assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN')
    assert.match(await page.locator('.login-card').innerText(), /用户名/)
    await screenshot(page, 'login')
    await page.setViewportSize(PHONE)
    await screenshot(page, 'login-phone')
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'login page wider than a phone')
    await page.setViewportSize(DESKTOP)
  })

  test('logs in by dragging the captcha and replaces the first account', async () => {
    const res = await login(page, server, 'admin', 'quxol')
    assert.equal(res.status(), 200)
    const dialog = page.locator('[data-test=reset-dialog]')
    await dialog.locator('input[name=new-username]').waitFor()
    // the rule is stated before anything is typed, and the dialog fits a phone
    assert.equal((await dialog.locator('[data-test=password-rule]').innerText()).trim(), '至少 12 个字符')
    await page.setViewportSize(PHONE)
    await settled(page)
    assert.deepEqual(await phoneProblems(page), [])
    await screenshot(page, 'reset-phone')
    await page.setViewportSize(DESKTOP)
    await dialog.locator('input[name=new-username]').fill('operator1')
    await dialog.locator('input[name=new-password]').fill('a-long-password-1')
    await dialog.locator('input[name=confirm-password]').fill('a-long-password-1')
    // from the reset until the new login's dashboard, no call goes out without a login
    const refused = []
    const watch = (r) => {
      if (r.status() === 401 && r.url().includes('/v1/')) refused.push(r.url())
    }
    page.on('response', watch)
    const reset = page.waitForResponse((r) => r.url().includes('/reset-account'))
    await dialog.getByRole('button').last().click()
    assert.equal((await reset).status(), 200)
    // that login has ended: the new name and password log in, without a reset
    await page.locator('.login-card').waitFor()
    const again = await login(page, server, 'operator1', 'a-long-password-1')
    assert.equal(again.status(), 200)
    assert.equal((await again.json()).is_reset_account, false)
    await page.locator('[data-test=page-dashboard]').waitFor()
    await eventually(async () => (await page.locator('[data-test=stat-devices] .value').innerText()) === '0', { what: 'dashboard figures' })
    page.off('response', watch)
    assert.deepEqual(refused, [])
    await screenshot(page, 'dashboard')
  })

  test('adds a device and sees it come online without a reload', async () => {
    await page.locator('[data-test=nav-devices]').click()
    await page.locator('[data-test=add-device]').click()
    const add = page.locator('[data-test=add-device-dialog]')
    await add.locator('input[name=remark]').fill('lab-gateway')
    await add.getByRole('button', { name: '添加' }).click()
    const pkg = page.locator('[data-test=package-dialog]')
    await pkg.locator('[data-test=device-key]').waitFor()
    key = (await pkg.locator('[data-test=device-key]').innerText()).trim()
    deviceId = Number(await pkg.locator('[data-test=device-id]').innerText())
    assert.match(key, /^[a-z0-9]{16}$/)
    // a package link per platform, carrying the day's key and the ticket of the web
    // password the dialog shows once
    const link = await pkg.locator('[data-test=package-linux-amd64]').getAttribute('href')
    assert.match(link, new RegExp(`/v1/client/${deviceId}/zip\\?key=[0-9a-f]{32}&system=linux&arch=amd64&ticket=[0-9a-f]{32}$`))
    assert.match((await pkg.locator('[data-test=package-password]').innerText()).trim(), /^[A-Za-z0-9]{16}$/)
    // the server takes the key: the link downloads the device's zip package
    const res = await fetch(link)
    assert.equal(res.status, 200)
    assert.equal(Buffer.from(await res.arrayBuffer()).subarray(0, 2).toString(), 'PK')
    await screenshot(page, 'device-added')
    await pkg.getByRole('button', { name: /Close|关闭/ }).first().click()

    const online = page.locator(`[data-test=online-${deviceId}]`)
    assert.equal(await online.getAttribute('data-online'), 'no')
    device = new Device(server, key, await freePort())
    device.start()
    await eventually(async () => (await online.getAttribute('data-online')) === 'yes', { timeout: 30000, what: 'device online' })
    await eventually(async () => /linux/.test(await page.locator('[data-test=device-table]').innerText()), { what: 'device facts' })
    await screenshot(page, 'devices')
  })

  test('adds a TCP tunnel and reaches the service through it', async () => {
    await page.locator(`[data-test=tunnels-${deviceId}]`).click()
    await page.locator('[data-test=add-tunnel]').click()
    const dlg = page.locator('[data-test=tunnel-dialog]')
    // no port typed: the server picks one from its range
    assert.equal(await dlg.locator('input[name=tunnel-port]').inputValue(), '')
    await dlg.locator('input[name=target]').fill(`127.0.0.1:${echo.address().port}`)
    await dlg.locator('input[name=tunnel-remark]').fill('echo')
    await dlg.locator('[data-test=save-tunnel]').click()
    const address = page.locator('[data-test=tunnel-address]').first()
    await address.waitFor()
    const [host, port] = (await address.innerText()).trim().split(':')
    assert.equal(host, '127.0.0.1')
    assert.equal(await eventually(() => roundtrip(Number(port)).then((got) => got === 'hello tunnel' && got), { what: 'echo through the tunnel' }), 'hello tunnel')
    await screenshot(page, 'tunnels')
  })

  test('makes, lists, changes, stops and removes a socks5 and a secret tunnel', async () => {
    const dlg = page.locator('[data-test=tunnel-dialog]')
    const row = (text) => page.locator('[data-test=tunnel-table] .el-table__body tr', { hasText: text })
    const pick = async (label) => {
      await dlg.locator('[data-test=tunnel-mode]').click()
      await page.getByRole('option', { name: label, exact: true }).click()
    }
    const save = async () => {
      await dlg.locator('[data-test=save-tunnel]').click()
      await dlg.waitFor({ state: 'hidden' })
    }

    // socks5: the port starts empty (automatic), an account is offered (a generated one:
    // the device has no proxy login of its own)
    await page.locator('[data-test=add-tunnel]').click()
    await pick('SOCKS5')
    assert.equal(await dlg.locator('input[name=tunnel-port]').inputValue(), '')
    assert.match(await dlg.locator('input[name=account-user-0]').inputValue(), /^u[a-z0-9]{7}$/)
    await dlg.locator('input[name=account-user-0]').fill('sa')
    await dlg.locator('input[name=account-password-0]').fill('Sa-pass-1')
    await dlg.locator('input[name=tunnel-remark]').fill('socks-one')
    await save()
    // listed at once, and its proxy asks for a login (method 2)
    await eventually(async () => /SOCKS5/.test(await row('socks-one').innerText()), { what: 'the socks5 tunnel listed' })
    assert.equal((await row('socks-one').locator('[data-test=tunnel-accounts]').innerText()).trim(), 'sa')
    const socksPort = Number((await row('socks-one').locator('[data-test=tunnel-address]').innerText()).split(':')[1])
    const method = await eventually(() => socksGreeting(socksPort), { what: 'the socks5 greeting' })
    assert.deepEqual([...method], [5, 2])

    // a change shows the accounts it has and takes another one
    await row('socks-one').locator('[data-test=edit-tunnel]').click()
    assert.equal(await dlg.locator('input[name=account-password-0]').inputValue(), 'Sa-pass-1')
    await dlg.locator('[data-test=add-account]').click()
    await dlg.locator('input[name=account-user-1]').fill('sb')
    await dlg.locator('input[name=account-password-1]').fill('Sb-pass-2')
    await save()
    await eventually(async () => (await row('socks-one').locator('[data-test=tunnel-accounts]').innerText()).trim() === 'sa, sb', { what: 'the second account' })

    // secret: a password is asked for (one is offered); the list gives the visitor's command
    await page.locator('[data-test=add-tunnel]').click()
    await pick('私密')
    await dlg.locator('input[name=target]').fill('127.0.0.1:22')
    assert.match(await dlg.locator('input[name=tunnel-key]').inputValue(), /^[A-Za-z0-9]{20}$/)
    await dlg.locator('input[name=tunnel-key]').fill('')
    await dlg.locator('input[name=tunnel-remark]').fill('secret-one')
    await dlg.locator('[data-test=save-tunnel]').click()
    await page.locator('.el-message', { hasText: 'secret 和 p2p 模式须填写密码' }).waitFor()
    await dlg.locator('input[name=tunnel-key]').fill('Console-Key-1')
    await save()
    const command = `tuvarid visit -mode secret -server 127.0.0.1:${server.bridgePort} -password Console-Key-1 -local 127.0.0.1:10022`
    const shown = () => row('secret').locator('[data-test=visitor-command]').innerText()
    await eventually(async () => (await shown()) === command, { what: 'the visitor command' })
    await row('secret-one').locator('[data-test=edit-tunnel]').click()
    assert.equal(await dlg.locator('input[name=tunnel-key]').inputValue(), 'Console-Key-1')
    await dlg.locator('input[name=tunnel-remark]').fill('secret-two')
    await save()
    await eventually(async () => /secret-two/.test(await row('secret').innerText()), { what: 'the changed remark' })
    assert.equal(await shown(), command)

    // stop and start again
    const state = () => row('secret-two').locator('[data-test=tunnel-status]').getAttribute('data-status')
    await row('secret-two').locator('[data-test=toggle-tunnel]').click()
    await eventually(async () => (await state()) === 'off', { what: 'stopped' })
    await row('secret-two').locator('[data-test=toggle-tunnel]').click()
    await eventually(async () => (await state()) === 'on', { what: 'started' })
    await screenshot(page, 'tunnel-modes')

    for (const name of ['secret-two', 'socks-one']) {
      await row(name).locator('[data-test=delete-tunnel]').click()
      await confirmBox(page)
      await eventually(async () => (await row(name).count()) === 0, { what: `${name} removed` })
    }
  })

  test('runs a command on the device in the terminal', async () => {
    await page.goto(`${server.origin}/admin/#/devices/${deviceId}/terminal/command`)
    const rows = page.locator('.xterm-rows')
    await eventually(async () => /~\$/.test(await rows.innerText()), { what: 'the prompt' })
    await page.locator('.xterm').click()
    await page.keyboard.type('echo console-$((6*7))')
    await page.keyboard.press('Enter')
    await eventually(async () => /console-42/.test(await rows.innerText()), { what: 'the command output' })
    // the device's title, and a command that outlasts the server's wait is a time-out of
    // the command, not of the network
    await eventually(async () => /lab-gateway/.test(await page.locator('[data-test=terminal-title]').innerText()), { what: 'the device name in the title' })
    await page.keyboard.type('sleep 3; echo under_score')
    await page.keyboard.press('Enter')
    await eventually(async () => /err: 命令执行超时/.test(await rows.innerText()), { what: 'the time-out line' })
    assert.doesNotMatch(await rows.innerText(), /网络超时/)
    await screenshot(page, 'terminal')
  })

  test('opens the device page with no token in any address the browser saw', async () => {
    await page.locator('[data-test=nav-devices]').click()
    const seen = []
    const context = page.context()
    context.on('request', (r) => seen.push(r.url()))
    const [tab] = await Promise.all([context.waitForEvent('page'), page.locator(`[data-test=web-${deviceId}]`).click()])
    await eventually(async () => /\/v1\/tvd\/\d+\/$/.test(tab.url()) && /tuvarid/.test(await tab.locator('body').innerText()),
      { timeout: 20000, what: 'the device page' })
    assert.equal(new URL(tab.url()).pathname, `/v1/tvd/${deviceId}/`)
    assert.equal(new URL(tab.url()).search, '')
    // the history of the tab holds the page only; no request carried a token in its address
    const leaked = seen.filter((u) => /[?&](token|ticket|access_token)=|Bearer/i.test(u))
    assert.deepEqual(leaked, [])
    await screenshot(tab, 'device-page')
    await tab.close()
  })

  test('disables the device and sees it go offline', async () => {
    await page.locator('[data-test=nav-devices]').click()
    await page.locator(`[data-test=status-${deviceId}]`).click()
    await page.locator('.el-message-box').getByRole('button', { name: '确定' }).click()
    const online = page.locator(`[data-test=online-${deviceId}]`)
    await eventually(async () => (await online.getAttribute('data-online')) === 'no', { timeout: 30000, what: 'device offline' })
    assert.equal(await page.locator(`[data-test=status-${deviceId}] input`).isChecked(), false)
    await screenshot(page, 'device-disabled')
    // the dashboard's events name the device and tell what happened to it
    await page.locator('[data-test=nav-dashboard]').click()
    const events = page.locator('[data-test=events]')
    await eventually(async () => {
      const text = await events.innerText()
      return text.includes(`lab-gateway #${deviceId}`) && /设备已停用/.test(text) && /设备上线/.test(text)
    }, { timeout: 30000, what: 'the events naming the device' })
    await page.locator('[data-test=nav-devices]').click()
    await page.locator('[data-test=page-devices]').waitFor()
  })

  test('switches to English and keeps it across a reload', async () => {
    await page.locator('.lang-switch').click()
    await eventually(async () => (await page.locator('[data-test=nav-devices]').innerText()).trim() === 'Devices', { what: 'English menu' })
    assert.equal(await page.locator('html').getAttribute('lang'), 'en')
    await page.reload()
    await page.locator('[data-test=page-devices]').waitFor()
    assert.equal((await page.locator('[data-test=nav-settings]').innerText()).trim(), 'Settings')
    await screenshot(page, 'english')
  })

  test('creates a user under the password rule, marking the field at fault', async () => {
    await page.locator('[data-test=nav-users]').click()
    await page.locator('[data-test=levels]').waitFor()
    // the caller's own account leads the list, though the server lists only weaker ones
    assert.match(await page.locator('[data-test=user-table] .el-table__row').first().innerText(), /operator1/)
    await page.locator('[data-test=own-account]').waitFor()
    await page.locator('[data-test=add-user]').click()
    const dlg = page.locator('[data-test=user-dialog]')
    assert.equal((await dlg.locator('[data-test=password-rule]').innerText()).trim(), 'At least 12 characters')
    const sent = []
    const watch = (r) => r.url().endsWith('/v1/users') && r.method() === 'POST' && sent.push(r.url())
    page.on('request', watch)
    await dlg.locator('input[name=user-username]').fill('viewer01')
    await dlg.locator('input[name=user-password]').fill('eleven-char')
    await dlg.locator('[data-test=save-user]').click()
    const fieldError = dlg.locator('.el-form-item.is-error .el-form-item__error')
    await eventually(async () => /At least 12 characters/.test(await fieldError.innerText()), { what: 'the password field marked' })
    assert.deepEqual(sent, [])
    // a name the server refuses lands on the user name field, in English
    await dlg.locator('input[name=user-username]').fill('operator1')
    await dlg.locator('input[name=user-password]').fill('twelve-chars')
    await dlg.locator('.el-input-number input').fill('3')
    const refused = page.waitForResponse((r) => r.url().endsWith('/v1/users') && r.request().method() === 'POST')
    await dlg.locator('[data-test=save-user]').click()
    assert.equal((await refused).status(), 400)
    await eventually(async () => /user name is taken/.test(await fieldError.innerText()), { what: 'the user name field marked' })
    assert.deepEqual(await hanTexts(page), [])
    await screenshot(page, 'user-refused')
    await dlg.locator('input[name=user-username]').fill('viewer01')
    const made = page.waitForResponse((r) => r.url().endsWith('/v1/users') && r.request().method() === 'POST')
    await dlg.locator('[data-test=save-user]').click()
    assert.equal((await made).status(), 200)
    await eventually(async () => /viewer01/.test(await page.locator('[data-test=user-table]').innerText()), { what: 'the new user listed' })
    page.off('request', watch)
  })

  test('finds the new account in the audit log, without its password', async () => {
    await page.locator('[data-test=nav-audit]').click()
    await page.locator('[data-test=page-audit]').waitFor()
    await page.locator('input[data-test=audit-url]').fill('/v1/users')
    await page.locator('[data-test=audit-search]').click()
    const table = page.locator('[data-test=audit-table]')
    await eventually(async () => /POST[\s\S]*\/v1\/users[\s\S]*viewer01/.test(await table.innerText()), { what: 'the user creation listed' })
    const rows = table.locator('.el-table__row')
    await rows.first().locator('.el-table__expand-icon').click()
    await eventually(async () => /"password": "\*\*\*"/.test(await table.innerText()), { what: 'the masked body' })
    assert.doesNotMatch(await table.innerText(), /twelve-chars/)
    await screenshot(page, 'audit')
  })

  test('offers a level-3 account only what its level may do', async () => {
    const other = await newPage(browser)
    await other.goto(`${server.origin}/admin/`)
    assert.equal((await login(other, server, 'viewer01', 'twelve-chars')).status(), 200)
    await other.locator('[data-test=page-dashboard]').waitFor()
    assert.equal(await other.locator('[data-test=nav-groups]').count(), 0)
    assert.equal(await other.locator('[data-test=nav-audit]').count(), 0)
    // nor by its address
    await other.goto(`${server.origin}/admin/#/groups`)
    await other.locator('[data-test=page-dashboard]').waitFor()
    await other.locator('[data-test=nav-users]').click()
    await other.locator('[data-test=own-account]').waitFor()
    assert.equal(await other.locator('[data-test=add-user]').count(), 0)
    await other.locator('[data-test=nav-settings]').click()
    await other.locator('[data-test=page-settings]').waitFor()
    assert.equal(await other.locator('[data-test=port-range]').count(), 0)
    await screenshot(other, 'level-3-settings')
    await other.context().close()
  })

  test('paints every page quickly, at desktop and phone width, all in English', async () => {
    const pages = {
      dashboard: '#/dashboard',
      devices: '#/devices',
      device: `#/devices/${deviceId}`,
      terminal: `#/devices/${deviceId}/terminal/command`,
      groups: '#/groups',
      users: '#/users',
      audit: '#/audit',
      settings: '#/settings',
    }
    const han = {}
    const unreachable = {}
    for (const [name, hash] of Object.entries(pages)) {
      const p = await page.context().newPage()
      await p.setViewportSize(DESKTOP)
      await p.goto(`${server.origin}/admin/${hash}`)
      await p.locator(`[data-test=page-${name}]`).waitFor()
      const shown = await p.evaluate(() => performance.now())
      // the paint entry is recorded once the frame is presented
      const fcp = await p.evaluate(
        () =>
          new Promise((resolve) => {
            new PerformanceObserver((list) => {
              const e = list.getEntriesByName('first-contentful-paint')[0]
              if (e) resolve(e.startTime)
            }).observe({ type: 'paint', buffered: true })
          }),
      )
      const t = { fcp, shown }
      figures.firstPaint[name] = { fcp: Math.round(t.fcp), shown: Math.round(t.shown) }
      await p.waitForLoadState('networkidle')
      await screenshot(p, `${name}-desktop`)
      const desktopHan = await hanTexts(p)
      await p.setViewportSize(PHONE)
      await p.locator('[data-test=nav-open]').waitFor()
      await settled(p)
      await screenshot(p, `${name}-phone`)
      const problems = await phoneProblems(p)
      if (problems.length) unreachable[name] = problems
      const both = [...new Set([...desktopHan, ...(await hanTexts(p))])]
      if (both.length) han[name] = both
      await p.close()
    }
    console.log(`first paint (ms, target ${FIRST_PAINT_TARGET_MS}):`, JSON.stringify(figures.firstPaint))
    for (const [name, t] of Object.entries(figures.firstPaint)) {
      assert.ok(t.fcp >= 0 && t.fcp < FIRST_PAINT_LIMIT_MS, `${name}: first paint ${t.fcp} ms`)
    }
    assert.deepEqual(han, {}, 'Han characters in English mode')
    assert.deepEqual(unreachable, {}, 'controls out of reach at phone width')
  })

  test('works at phone width: the menu drawer, a device card and its packages', async () => {
    const p = await page.context().newPage()
    await p.setViewportSize(PHONE)
    await p.goto(`${server.origin}/admin/#/dashboard`)
    await p.locator('[data-test=nav-open]').click()
    await p.locator('[data-test=nav-drawer] [data-test=nav-devices]').click()
    await p.locator('[data-test=page-devices] .device-card').first().waitFor()
    await eventually(async () => !(await p.locator('[data-test=nav-drawer]').isVisible()), { what: 'the drawer closed' })
    await p.locator('.device-card').first().getByRole('button', { name: 'Packages' }).click()
    const pkg = p.locator('[data-test=package-dialog]')
    await pkg.locator('[data-test=copy-link-linux-amd64]').waitFor()
    assert.equal((await pkg.locator('[data-test=copy-link-linux-amd64]').innerText()).trim(), 'Copy link')
    assert.equal((await pkg.locator('[data-test=copy-command-linux-amd64]').innerText()).trim(), 'Copy command')
    await settled(p)
    assert.deepEqual(await phoneProblems(p), [])
    assert.deepEqual(await hanTexts(p), [])
    await screenshot(p, 'packages-phone')
    await pkg.getByRole('button', { name: 'Close' }).first().click()
    // the tunnel form, labels above its fields
    await p.locator('.device-card').first().getByRole('button', { name: 'Tunnels & hosts' }).click()
    await p.locator('[data-test=add-tunnel]').click()
    const dlg = p.locator('[data-test=tunnel-dialog]')
    await dlg.locator('input[name=tunnel-port]').waitFor()
    await settled(p)
    assert.deepEqual(await phoneProblems(p), [])
    assert.deepEqual(await hanTexts(p), [])
    await screenshot(p, 'tunnel-dialog-phone')
    await p.close()
  })

  test('ran every page above under the console\'s content security policy without a refusal', () => {
    assert.deepEqual(cspRefusals, [])
  })
})

describe('a wrong password', { timeout: 120000 }, () => {
  let server
  let page
  before(async () => {
    server = await Server.start('lockout')
    page = await newPage(browser)
    await page.goto(`${server.origin}/admin/`)
  })
  after(async () => {
    await server?.stop()
  })

  test('is refused, and the third locks the account', async () => {
    // the server's own message, the same every time: it tells nothing of the account
    const expected = [/用户名或密码错误/, /用户名或密码错误/, /用户名或密码错误/]
    for (const want of expected) {
      const res = await login(page, server, 'admin', 'not-the-password')
      assert.equal(res.status(), 400)
      await eventually(async () => want.test(await errorText(page)), { what: `message ${want}` })
    }
    // locked: even the right password is refused until the time shown (told to the
    // right password only)
    await login(page, server, 'admin', 'quxol')
    await eventually(async () => /账号已锁定至 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d/.test(await errorText(page)), { what: 'lock message' })
    await screenshot(page, 'lockout')
    // the same answer in English, with nothing of the server's Chinese
    await page.locator('.lang-switch').click()
    await login(page, server, 'admin', 'quxol')
    await eventually(async () => /^The account is locked until \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test((await errorText(page)).trim()), { what: 'English lock message' })
    assert.deepEqual(await hanTexts(page), [])
    await screenshot(page, 'lockout-english')
  })
})

// The version this build reports (src/base/version.hpp); an "older" daemon is this build's
// tuvarid with an older version text of the same length patched in.
const VERSION = fs.readFileSync(path.join(SOURCE, 'src/base/version.hpp'), 'utf8').match(/kVersion = "([^"]+)"/)[1]
const OLDER = 'v0.0.1'.padEnd(VERSION.length, '0').slice(0, VERSION.length)
const NEWEST = 'v9.9.9'

function olderDaemon() {
  const data = fs.readFileSync(DAEMON_BIN)
  const from = Buffer.from(VERSION + '\0')
  const to = Buffer.from(OLDER + '\0')
  let at = data.indexOf(from)
  assert.ok(at >= 0, `tuvarid holds no "${VERSION}"`)
  for (; at >= 0; at = data.indexOf(from, at + to.length)) to.copy(data, at)
  return data
}

// A release server on loopback: HEAD /latest answers 302 to the newest tag; the archive
// is there, its signature is not.
function releaseServer() {
  return new Promise((resolve) => {
    const srv = http.createServer((req, res) => {
      if (req.url === '/latest') {
        res.writeHead(302, { Location: `http://127.0.0.1:${srv.address().port}/tag/${NEWEST}` })
        res.end()
      } else if (req.url === '/download/tuvaris-linux.tar.gz') {
        const body = Buffer.alloc(64 * 1024, 7)
        res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': body.length })
        res.end(body)
      } else {
        res.writeHead(404)
        res.end()
      }
    })
    srv.listen(0, '127.0.0.1', () => resolve(srv))
  })
}

// The first login of a fresh install: the default account is replaced, then used.
async function firstLogin(page, server, username, password) {
  await page.goto(`${server.origin}/admin/`)
  assert.equal((await login(page, server, 'admin', 'quxol')).status(), 200)
  const dialog = page.locator('[data-test=reset-dialog]')
  await dialog.locator('input[name=new-username]').fill(username)
  await dialog.locator('input[name=new-password]').fill(password)
  await dialog.locator('input[name=confirm-password]').fill(password)
  await dialog.getByRole('button').last().click()
  await page.locator('.login-card').waitFor()
  assert.equal((await login(page, server, username, password)).status(), 200)
  await page.locator('[data-test=page-dashboard]').waitFor()
}

const confirmBox = (page) => page.locator('.el-message-box').getByRole('button', { name: '确定' }).click()

describe('upgrades', { timeout: 240000 }, () => {
  let server
  let release
  let page
  let device

  before(async () => {
    release = await releaseServer()
    const base = `http://127.0.0.1:${release.address().port}`
    // no ReleasePublicKey: the server refuses to install what it cannot verify
    server = await Server.start('upgrades', {
      settings: { ReleaseURL: `${base}/latest`, PackageURL: `${base}/download/tuvaris-linux.tar.gz`, ReleasePublicKey: '' },
    })
    page = await newPage(browser)
    await firstLogin(page, server, 'operator2', 'a-long-password-2')
  })
  after(async () => {
    await device?.stop()
    await server?.stop()
    release?.close()
  })

  test('upgrades a device with an older daemon and shows its new version', async (t) => {
    const carried = await server.get('/v1/client?system=linux&arch=amd64')
    if (carried.status !== 200 && /not part of this build/.test(await carried.text())) {
      t.skip('the server carries no linux-amd64 daemon in this build')
      return
    }
    await page.locator('[data-test=nav-devices]').click()
    await page.locator('[data-test=add-device]').click()
    const add = page.locator('[data-test=add-device-dialog]')
    await add.locator('input[name=remark]').fill('old-gateway')
    await add.getByRole('button', { name: '添加' }).click()
    const pkg = page.locator('[data-test=package-dialog]')
    await pkg.locator('[data-test=device-key]').waitFor()
    const key = (await pkg.locator('[data-test=device-key]').innerText()).trim()
    const id = Number(await pkg.locator('[data-test=device-id]').innerText())
    await pkg.getByRole('button', { name: /Close|关闭/ }).first().click()

    device = new Device(server, key, await freePort(), 'old-device', { binary: olderDaemon() })
    device.start()
    const version = page.locator(`[data-test=version-${id}]`)
    await eventually(async () => (await version.innerText()).trim() === OLDER, { timeout: 30000, what: `device online with ${OLDER}` })
    const button = page.locator(`[data-test=upgrade-${id}]`)
    // the button is busy while the device takes the carried executable, however short
    // that is: the page notes it when it happens
    await button.evaluate((b) => {
      new MutationObserver(() => {
        if (b.classList.contains('is-loading')) window.sawUpgradeBusy = true
      }).observe(b, { attributes: true, attributeFilter: ['class'] })
    })
    await button.click()
    const answer = page.waitForResponse((r) => r.url().endsWith(`/v1/devices/${id}/upgrade`), { timeout: 120000 })
    await confirmBox(page)
    assert.equal((await answer).status(), 200)
    assert.equal(await page.evaluate(() => window.sawUpgradeBusy), true)
    await page.locator('.el-message', { hasText: '更新成功' }).waitFor()
    await screenshot(page, 'device-upgraded')
    // the device restarts itself and comes back with the server's version; the row follows
    await eventually(async () => (await version.innerText()).trim() === VERSION, { timeout: 90000, what: `device back with ${VERSION}` })
    assert.equal(await page.locator(`[data-test=online-${id}]`).getAttribute('data-online'), 'yes')
    assert.equal(await button.count(), 0)
    await screenshot(page, 'device-new-version')
  })

  test('checks for an update and shows the refusal of an unsigned release', async () => {
    await page.locator('[data-test=nav-settings]').click()
    await page.locator('[data-test=check-update]').click()
    await eventually(async () => (await page.locator('[data-test=latest-version]').innerText()).trim() === NEWEST, { what: 'newest version' })
    assert.equal((await page.locator('[data-test=running-version]').innerText()).trim(), VERSION)
    assert.equal((await page.locator('[data-test=can-update]').innerText()).trim(), '有新版本可用')
    await screenshot(page, 'update-check')

    const started = page.waitForResponse((r) => r.url().endsWith('/v1/update') && r.request().method() === 'POST')
    await page.locator('[data-test=update]').click()
    await confirmBox(page)
    const body = await (await started).json()
    assert.equal(body.msg, '更新中')
    assert.match(body.url, /\/v1\/sse\?stream=[0-9a-f-]{36}$/)
    const error = page.locator('[data-test=update-error]')
    await eventually(async () => /未配置发布公钥 ReleasePublicKey，拒绝升级/.test(await error.innerText()), { timeout: 30000, what: 'the error event in the page' })
    await page.locator('[data-test=update-progress] .el-progress.is-exception').waitFor()
    assert.equal(await page.locator('[data-test=update-done]').count(), 0)
    await screenshot(page, 'update-refused')
    // the event stream was opened under the console's content security policy
    assert.deepEqual(cspRefusals, [])
  })
})
