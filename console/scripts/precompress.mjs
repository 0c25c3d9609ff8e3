// A build step: writes name.gz and name.br beside every compressible file of the output, at
// the highest levels, so that the server answers with the encoding a browser accepts and
// never compresses a console file per request. A compressed copy that saves less than a
// tenth is not written.
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { brotliCompressSync, constants, gzipSync } from 'node:zlib'

const compressible = /\.(js|mjs|css|html|svg|json|txt|map|wasm)$/

function* files(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) yield* files(path)
    else if (compressible.test(name)) yield path
  }
}

export function precompress(dir) {
  for (const path of files(dir)) {
    const data = readFileSync(path)
    const variants = {
      '.gz': gzipSync(data, { level: 9 }),
      '.br': brotliCompressSync(data, {
        params: {
          [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
          [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
        },
      }),
    }
    for (const [ext, out] of Object.entries(variants)) {
      if (out.length < data.length * 0.9) writeFileSync(path + ext, out)
    }
  }
}

// The same as a Vite plugin, run once the bundle is written.
export default function precompressPlugin(outDir) {
  return {
    name: 'tuvaris-precompress',
    apply: 'build',
    closeBundle() {
      precompress(outDir)
    },
  }
}
