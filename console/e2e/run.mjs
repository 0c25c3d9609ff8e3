// Runs the browser tests, or skips them (exit 77) with the reason when what they need
// is missing.
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'

const here = import.meta.dirname
const chromium = process.env.CHROMIUM || '/usr/bin/chromium'
const bin = process.env.TUVARIS_BIN
const www = process.env.TUVARIS_WWW || (bin ? path.join(path.dirname(bin), 'www') : '')

const skip = (why) => {
  console.log(`SKIP: ${why}`)
  process.exit(77)
}
if (!fs.existsSync(chromium)) skip(`no Chromium at ${chromium} (Debian's package chromium; scripts/deps.sh installs it)`)
if (!bin || !fs.existsSync(bin)) skip('TUVARIS_BIN does not name a built tuvaris')
if (!fs.existsSync(path.join(www, 'index.html'))) skip(`the console is not built in ${www} (-DTUVARIS_CONSOLE=ON builds it)`)
if (!fs.existsSync(path.join(here, '..', 'node_modules', 'playwright-core'))) skip('npm ci has not run in console/')

const files = fs
  .readdirSync(here)
  .filter((f) => f.endsWith('.test.mjs'))
  .map((f) => path.join(here, f))
const r = spawnSync(process.execPath, ['--test', '--test-concurrency=1', '--test-reporter=spec', ...files], { stdio: 'inherit' })
process.exit(r.status ?? 1)
