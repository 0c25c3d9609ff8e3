import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'
import precompress from './scripts/precompress.mjs'

// The console is served by tuvaris from the folder `www` beside its executable, under
// /admin/. TUVARIS_WWW_DIR names that folder; the default is the usual build tree.
const outDir = process.env.TUVARIS_WWW_DIR || fileURLToPath(new URL('../build/bin/www', import.meta.url))

export default defineConfig({
  base: '/admin/',
  plugins: [
    vue(),
    // Element Plus components and their styles are imported where a template uses them.
    Components({ resolvers: [ElementPlusResolver({ importStyle: 'css' })], dts: false }),
    // name.gz and name.br beside each file, served by the browser's Accept-Encoding
    precompress(outDir),
  ],
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  build: {
    outDir,
    emptyOutDir: true,
    target: 'es2020',
    chunkSizeWarningLimit: 1200,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        manualChunks(id) {
          if (id.includes('node_modules/echarts') || id.includes('node_modules/zrender')) return 'charts'
          if (id.includes('node_modules/@xterm')) return 'xterm'
          return undefined
        },
      },
    },
  },
  test: { include: ['src/**/*.test.ts'], environment: 'node' },
})
