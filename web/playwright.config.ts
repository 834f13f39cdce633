import { availableParallelism } from 'node:os';
import { defineConfig, devices } from '@playwright/test';

// Browser tests run the test build (vite build --mode test, in KV_WEB_DIST,
// default dist-test) served by vite preview on 127.0.0.1:KV_WEB_PORT, in
// Debian's Chromium. The browser never reaches the network.
const port = Number(process.env.KV_WEB_PORT ?? 4311);
const dist = process.env.KV_WEB_DIST ?? 'dist-test';
const chromium = process.env.KV_CHROMIUM ?? '/usr/bin/chromium';
// On a small machine (CI has two cores) a browser per core leaves nothing for
// the page server and the pages' own work: one worker there.
const small = availableParallelism() <= 2;

export default defineConfig({
  testDir: 'e2e',
  outputDir: 'test-results/playwright',
  fullyParallel: true,
  forbidOnly: !!process.env.CI,
  retries: 0,
  workers: small ? 1 : process.env.CI ? 2 : undefined,
  // The limits only catch a test that hangs. Other work on the machine makes
  // a test many times slower than it is alone, whatever the number of cores,
  // so they are far above any test's or any wait's normal length, and a wait
  // still ends as soon as what it waits for is there.
  timeout: 5 * 60_000,
  expect: { timeout: 60_000 },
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
    timeout: 3 * 60_000,
  },
});
