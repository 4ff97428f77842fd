import { defineConfig } from 'vitest/config';

// Browser flows against the real server binary: one file at a time, generous time for a cold start.
export default defineConfig({
  test: {
    include: ['e2e/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 90_000,
    hookTimeout: 90_000,
  },
});
