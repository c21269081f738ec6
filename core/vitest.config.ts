import { defineConfig } from 'vitest/config';
import { fileURLToPath } from 'node:url';

export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  test: {
    include: ['test/**/*.test.ts'],
    environment: 'node',
    // CI may run on two busy cores: the harness limit is generous (the multi-megabyte uploads
    // and downloads among them), tests bound their own work.
    testTimeout: 180_000,
    hookTimeout: 180_000,
  },
});
