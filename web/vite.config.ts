import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { usageDefines } from './src/usage/buildSettings';

// KV_WEB_DIST lets parallel builds (the program's build, test builds) write to
// separate folders without overwriting each other.
const outDir = process.env.KV_WEB_DIST ?? 'dist';

// The usage collector's settings are checked here, so a build with a bad
// origin or site id fails instead of shipping a page that reports elsewhere.
export default defineConfig(({ mode }) => ({
  base: './',
  define: usageDefines(process.env, mode),
  plugins: [react(), tailwindcss()],
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: 'assets',
    // Every asset stays a file of its own: the shell serves files by name and
    // the index must carry no inline script, style or data URL.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    sourcemap: false,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  preview: {
    host: '127.0.0.1',
    strictPort: true,
  },
}));
