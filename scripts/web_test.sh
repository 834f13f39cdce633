#!/usr/bin/env bash
# The page's tests: installs its npm packages from the lock when they changed,
# runs the unit tests, builds the page and checks the build, builds the test
# variant and runs the browser tests in Debian's Chromium.
# KV_WEB_PORT (default 4311) is the port of the browser tests' page server.
set -euo pipefail
cd "$(dirname "$0")/../web"

if [ ! -x /usr/bin/chromium ]; then
  echo "web_test: /usr/bin/chromium missing; run scripts/setup.sh" >&2
  exit 1
fi

export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
lock_hash="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ ! -f node_modules/.kv-lock-hash ] || [ "$(cat node_modules/.kv-lock-hash)" != "$lock_hash" ]; then
  echo "web_test: npm ci"
  npm ci --no-audit --no-fund
  echo "$lock_hash" > node_modules/.kv-lock-hash
fi

mkdir -p test-results
npm run assets
npx vitest run --reporter=default --reporter=json --outputFile.json=test-results/vitest.json

# The page as the program embeds it, then the test variant for the browser.
KV_WEB_DIST=dist npm run build
node tools/check-dist.mjs dist
KV_WEB_DIST=dist-test npm run build:test
node tools/check-dist.mjs dist-test --test-build

PLAYWRIGHT_JSON_OUTPUT_NAME=test-results/playwright.json \
  KV_WEB_DIST=dist-test npx playwright test --reporter=list,json

node -e '
const fs = require("fs");
const unit = JSON.parse(fs.readFileSync("test-results/vitest.json", "utf8"));
const browser = JSON.parse(fs.readFileSync("test-results/playwright.json", "utf8")).stats;
const passed = unit.numPassedTests + browser.expected;
const failed = unit.numFailedTests + browser.unexpected + browser.flaky;
console.log(`page: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
'
