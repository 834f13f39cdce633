#!/usr/bin/env bash
# The end-to-end suite: builds, in ./build (scripts/build.sh), the automation
# program kestrovan-automation (the program's own libraries with automation
# built in), the screen grabber and the start-up tests (which check what each
# program lets through), and runs the suite
# under Xvfb with a window manager and a session bus (scripts/under-xvfb.sh):
# the real program in its real window, driven by WebKitWebDriver.
# Screenshots: build/test-output/e2e/. Some steps mount a 2 MiB tmpfs,
# which needs root (as in CI); without it that step is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
KV_BUILD_TARGETS="kestrovan kestrovan-automation kv-screen-grab test_app kv_mtp_emulator" \
  bash scripts/build.sh -DKV_AUTOMATION=ON "$@"
# What each program lets through, then the suite.
ctest --test-dir build --output-on-failure -R '^(DefaultBuild|AutomationBuild|ProgramArgs)[.]'
rm -rf build/test-output/e2e
ctest --test-dir build --output-on-failure -L e2e
