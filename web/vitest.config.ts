import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test-setup.ts'],
    restoreMocks: true,
    // Only a test that hangs is stopped: other work on the machine makes a
    // test many times slower than it is alone.
    testTimeout: 2 * 60_000,
    hookTimeout: 2 * 60_000,
    teardownTimeout: 60_000,
  },
});
