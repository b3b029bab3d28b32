import { defineConfig } from 'vitest/config';

// Each file starts its own server and browser on a data folder of its own, so
// a few files run at once; the cases of one file share them in order.
const workers = Number(process.env.HALVANE_E2E_WORKERS ?? 3);

export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.ts'],
    environment: 'node',
    fileParallelism: workers > 1,
    maxWorkers: workers,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
