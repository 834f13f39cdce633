#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the argument readers
# under libFuzzer first (FUZZ_SECONDS each, 0 skips), then the CTest suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
if [ "${FUZZ_SECONDS:-60}" != "0" ]; then
  bash scripts/fuzz.sh
fi
cd build
ctest --output-on-failure -j"$(nproc)"
