#!/usr/bin/env bash
# The end-to-end suite: configures the automation build (KV_AUTOMATION=ON) in
# ./build-auto, builds the program, the screen grabber and the start-up tests
# (which check what this build lets through), and runs the suite
# under Xvfb with a window manager and a session bus (scripts/under-xvfb.sh):
# the real program in its real window, driven by WebKitWebDriver.
# Screenshots: build-auto/test-output/e2e/. Some steps mount a 2 MiB tmpfs,
# which needs root (as in CI); without it that step is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-auto -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_AUTOMATION=ON "$@"
cmake --build build-auto -j"$(nproc)" --target kestrovan kv-screen-grab test_app kv_mtp_emulator
# What this build lets through, then the suite.
ctest --test-dir build-auto --output-on-failure -R '^(AutomationBuild|ProgramArgs)[.]'
rm -rf build-auto/test-output/e2e
ctest --test-dir build-auto --output-on-failure -L e2e
