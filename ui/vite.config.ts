import { resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vite';

// Two pages; what they share (the libraries both use, bindings, the English texts) goes into one
// "window" chunk that both pages preload; a library only the main page uses stays with it. Every
// other language is a chunk of its own, fetched when it is chosen.
const SHARED = ['react', 'react-dom', 'scheduler', 'i18next', 'react-i18next', 'zustand', 'use-sync-external-store', 'sonner', 'lucide-react'];
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: '/',
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      input: {
        main: resolve(__dirname, 'index.html'),
        overlay: resolve(__dirname, 'src/overlay/index.html'),
      },
      output: {
        manualChunks(id) {
          const locale = /\/src\/i18n\/locales\/([^/]+)\//.exec(id);
          if (locale && locale[1] !== 'en') return `locale-${locale[1]}`;
          if (SHARED.some((m) => id.includes(`/node_modules/${m}/`)) || id.includes('/src/lib/') || id.includes('/src/i18n/'))
            return 'window';
          return undefined;
        },
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    // The table checks walk 38 languages: on a loaded machine they need more than the 5 s default.
    testTimeout: 60_000,
  },
});
