// Sizes of the built console: every JS and CSS file, as built and gzip -9 compressed
// (the server compresses at level 9). The login page's own total is measured by the
// browser tests (figures.json beside their screenshots).
import fs from 'node:fs'
import path from 'node:path'
import { gzipSync } from 'node:zlib'

const www = process.argv[2] || process.env.TUVARIS_WWW_DIR || path.resolve(import.meta.dirname, '../../build/bin/www')
const dir = path.join(www, 'assets')
const rows = fs
  .readdirSync(dir)
  .filter((f) => /\.(js|css)$/.test(f))
  .map((f) => {
    const body = fs.readFileSync(path.join(dir, f))
    return { file: f, raw: body.length, gzip: gzipSync(body, { level: 9 }).length }
  })
  .sort((a, b) => b.gzip - a.gzip)
const kib = (n) => (n / 1024).toFixed(1)
console.log('| file | KiB | KiB gzip -9 |\n|---|---:|---:|')
for (const r of rows) console.log(`| ${r.file.replace(/-[\w-]{8}\./, '.')} | ${kib(r.raw)} | ${kib(r.gzip)} |`)
const sum = (k) => rows.reduce((s, r) => s + r[k], 0)
console.log(`| all ${rows.length} files | ${kib(sum('raw'))} | ${kib(sum('gzip'))} |`)
