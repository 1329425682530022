import { defineConfig } from 'vitest/config';
import { fileURLToPath } from 'node:url';

// The UI's tests live in tests/ui of the repository; they import the UI's modules by relative path.
const testsDir = fileURLToPath(new URL('../tests/ui', import.meta.url));

export default defineConfig({
  esbuild: { jsx: 'automatic' },
  server: { fs: { allow: [fileURLToPath(new URL('..', import.meta.url))] } },
  test: {
    root: testsDir,
    include: ['**/*.test.js'],
    globals: true,
    environment: 'node',
    testTimeout: 30000,
    hookTimeout: 90000,
  },
});
