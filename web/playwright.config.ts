import { availableParallelism } from 'node:os';
import { defineConfig, devices } from '@playwright/test';

// Browser tests run the test build (vite build --mode test, in KV_WEB_DIST,
// default dist-test) served by vite preview on 127.0.0.1:KV_WEB_PORT, in
// Debian's Chromium. The browser never reaches the network.
const port = Number(process.env.KV_WEB_PORT ?? 4311);
const dist = process.env.KV_WEB_DIST ?? 'dist-test';
const chromium = process.env.KV_CHROMIUM ?? '/usr/bin/chromium';
// On a small machine (CI has two cores) a browser per core leaves nothing for
// the page server and the pages' own work: one worker there, and each test's
// waits given time in proportion.
const small = availableParallelism() <= 2;

export default defineConfig({
  testDir: 'e2e',
  outputDir: 'test-results/playwright',
  fullyParallel: true,
  forbidOnly: !!process.env.CI,
  retries: 0,
  workers: small ? 1 : process.env.CI ? 2 : undefined,
  timeout: small ? 90_000 : 30_000,
  expect: { timeout: small ? 15_000 : 5_000 },
  reporter: [['list']],
  use: {
    baseURL: `http://127.0.0.1:${port}/`,
    ...devices['Desktop Chrome'],
    locale: 'en-US',
    launchOptions: {
      executablePath: chromium,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--no-first-run',
      ],
    },
  },
  webServer: {
    command: `npx vite preview --outDir ${dist} --port ${port} --strictPort --host 127.0.0.1 --bypass-lock`,
    url: `http://127.0.0.1:${port}/index.html`,
    reuseExistingServer: false,
    timeout: 60_000,
  },
});
