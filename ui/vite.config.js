import { defineConfig } from 'vite';

// The pages are served from the application's own scheme; the development server is used by development
// builds only.
export default defineConfig({
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    target: 'es2021',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
});
