import { defineConfig } from 'vite';
import tailwindcss from '@tailwindcss/vite';

// The pages are served from the application's own scheme; the development server is used by development
// builds only. JSX goes through esbuild's automatic runtime, so no Babel step is needed.
export default defineConfig({
  plugins: [tailwindcss()],
  esbuild: { jsx: 'automatic' },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    target: 'es2021',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      // The icon set marks its modules for server-component bundlers; that marker means nothing here.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
    },
  },
});
