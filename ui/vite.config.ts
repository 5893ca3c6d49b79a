import { resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vite';

// Two pages; everything they share (libraries, bindings, translation tables) goes into one
// "window" chunk that both pages preload.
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
          if (id.includes('node_modules') || id.includes('/src/lib/') || id.includes('/src/i18n/')) return 'window';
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
