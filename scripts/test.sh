#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
cd build
ctest --output-on-failure -j"$(nproc)"
cd ..
# The argument readers under libFuzzer with sanitizers (FUZZ_SECONDS each, 0 skips).
if [ "${FUZZ_SECONDS:-60}" != "0" ]; then
  bash scripts/fuzz.sh
fi
