#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the argument readers
# under libFuzzer first (FUZZ_SECONDS each, 0 skips), then the CTest suite,
# then the threaded suites under ThreadSanitizer and AddressSanitizer
# (SANITIZE=0 skips), then the window tests under Xvfb (the real program on a virtual display),
# then the end-to-end suite (the automation program driven by WebKitWebDriver),
# then the page's unit and browser tests, then the Debian package (built,
# installed, started, purged and checked by lintian; needs root or sudo). Each
# stage prints its duration.
set -euo pipefail
cd "$(dirname "$0")/.."

stage() {
  local name="$1" start=$SECONDS rc=0
  shift
  echo "=== stage $name"
  "$@" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "=== stage $name failed after $((SECONDS - start)) s (exit $rc)"
    exit "$rc"
  fi
  echo "=== stage $name took $((SECONDS - start)) s"
}

stage setup bash scripts/setup.sh
stage build bash scripts/build.sh
if [ "${FUZZ_SECONDS:-60}" != "0" ]; then
  stage fuzz bash scripts/fuzz.sh
fi
stage ctest ctest --test-dir build --output-on-failure -j"$(nproc)" -LE "window|e2e"
if [ "${SANITIZE:-1}" != "0" ]; then
  stage sanitize bash scripts/sanitize_test.sh
fi
stage window ctest --test-dir build --output-on-failure -L window
stage e2e bash scripts/e2e_test.sh
stage page bash scripts/web_test.sh
stage package bash scripts/package_test.sh
