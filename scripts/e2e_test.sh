#!/usr/bin/env bash
# The end-to-end suite: configures the automation build (KV_AUTOMATION=ON) in
# ./build-auto, builds the program and the screen grabber, and runs the suite
# under Xvfb with a window manager and a session bus (scripts/under-xvfb.sh):
# the real program in its real window, driven by WebKitWebDriver.
# Screenshots: build-auto/test-output/e2e/. Some steps mount a 2 MiB tmpfs,
# which needs root (as in CI); without it that step is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-auto -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_AUTOMATION=ON "$@"
cmake --build build-auto -j"$(nproc)" --target kestrovan kv-screen-grab
rm -rf build-auto/test-output/e2e
ctest --test-dir build-auto --output-on-failure -L e2e
