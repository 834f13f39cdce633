#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the argument readers
# under libFuzzer first (FUZZ_SECONDS each, 0 skips), then the CTest suite,
# then the window tests under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
if [ "${FUZZ_SECONDS:-60}" != "0" ]; then
  bash scripts/fuzz.sh
fi
cd build
# Everything but the window, in parallel; then the window tests, which run the
# real program on a virtual display (scripts/under-xvfb.sh) one after another.
ctest --output-on-failure -j"$(nproc)" -LE window
ctest --output-on-failure -L window
