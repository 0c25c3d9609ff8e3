// Chromium, driven by playwright-core from console/node_modules, for
// test_security_device_tokens.py: puts a login into the console origin's localStorage the
// way the console keeps it, then opens pages of that origin that a device or recorder
// serves, each of which reports by itself (to a listener of the test) what it could read.
//
//   node sandbox_browser.mjs <json>
//   {"chromium": path, "source": checkout, "origin": "http://127.0.0.1:<web port>",
//    "session": {...}, "pages": [url, ...], "console": bool}
//
// Prints one JSON line: {"reported": [url...], "violations": [text...]}. "violations" are
// the Content Security Policy refusals Chromium logged on the console's own page (only
// looked at when "console" is true: the built console is served).
import path from 'node:path'
import { createRequire } from 'node:module'

const args = JSON.parse(process.argv[2])
const require = createRequire(path.join(args.source, 'console', 'package.json'))
const { chromium } = require('playwright-core')

const browser = await chromium.launch({
  executablePath: args.chromium,
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
})
const out = { reported: [], violations: [] }
try {
  const context = await browser.newContext()
  const page = await context.newPage()
  page.setDefaultTimeout(15000)
  let onConsole = true
  page.on('console', (m) => {
    if (onConsole && /Content Security Policy/i.test(m.text())) out.violations.push(m.text())
  })
  await page.goto(`${args.origin}/admin/`)
  if (args.console) {
    await page.locator('.login-card').waitFor()
    await page.waitForLoadState('networkidle')
  }
  await page.evaluate((s) => localStorage.setItem('tuvaris.session', JSON.stringify(s)), args.session)
  onConsole = false
  for (const url of args.pages) {
    await page.goto(url)
    // the page sets its title once its report is sent
    await page.waitForFunction(() => document.title === 'reported')
    out.reported.push(url)
  }
} finally {
  await browser.close()
}
console.log(JSON.stringify(out))
