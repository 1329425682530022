import { defineConfig } from 'vite';
import tailwindcss from '@tailwindcss/vite';

// The pages are served from the application's own scheme; the development server is used by development
// builds only. JSX goes through esbuild's automatic runtime, so no Babel step is needed.
export default defineConfig({
  plugins: [tailwindcss()],
  esbuild: { jsx: 'automatic' },
  // The PDF reader's worker is a module worker built from its own entry (ui/src/tools/pdf/pdfWorker.js).
  worker: { format: 'es' },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    target: 'es2021',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        // The PDF reader and writer travel together with the PDF tools' own helpers as one shared chunk.
        manualChunks(id) {
          if (/\/src\/tools\/pdf\/ui\.js$|\/node_modules\/(pdfjs-dist|@cantoo\/pdf-lib)\//.test(id)) return 'ui';
          return undefined;
        },
        // Only the entry script is named "index"; a library chunk whose module is an index file is named
        // after its package.
        chunkFileNames(chunk) {
          if (chunk.name !== 'index') return 'assets/[name]-[hash].js';
          const m = /\/node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(chunk.facadeModuleId || chunk.moduleIds[chunk.moduleIds.length - 1] || '');
          return `assets/${m ? m[1].replace(/[^A-Za-z0-9_.-]/g, '-').replace(/^-+/, '') : 'chunk'}-[hash].js`;
        },
      },
      // The icon set marks its modules for server-component bundlers; that marker means nothing here.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
    },
  },
});
