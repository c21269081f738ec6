import { defineConfig, loadEnv } from 'vite';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';
import { plainNetworkCoreRefusal, readCoreBaseUrl } from './api/coreAddress';

const webDir = fileURLToPath(new URL('.', import.meta.url));
// The stand-in core the development server forwards /api to.
const coreTarget = process.env.VELMORA_DEV_CORE ?? 'http://127.0.0.1:8787';

export default defineConfig(({ mode }) => {
  // A page built for a core reached in clear over a network is refused here, before it exists.
  const refusal = plainNetworkCoreRefusal(readCoreBaseUrl(loadEnv(mode, webDir, 'VITE_').VITE_CORE_BASE_URL));
  if (refusal) throw new Error(refusal);
  return {
    root: webDir,
    plugins: [react()],
    css: { postcss: webDir },
    build: {
      outDir: fileURLToPath(new URL('../dist', import.meta.url)),
      emptyOutDir: true,
      // One script bundle and one style sheet: the shell packages exactly these.
      cssCodeSplit: false,
      modulePreload: false,
      rollupOptions: { output: { codeSplitting: false, assetFileNames: 'assets/index-[hash][extname]' } },
    },
    // The crypto worker is a module, inlined into the page's bundle.
    worker: { format: 'es' },
    server: {
      host: '127.0.0.1',
      port: 5173,
      proxy: { '/api': { target: coreTarget, changeOrigin: true } },
    },
  };
});
