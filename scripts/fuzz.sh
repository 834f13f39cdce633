#!/usr/bin/env bash
# Builds the fuzz targets with clang-16 (AddressSanitizer, UndefinedBehaviorSanitizer,
# libFuzzer) and runs each for FUZZ_SECONDS (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH="${FUZZ_SECONDS:-60}"
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKV_FUZZ=ON -DKV_SANITIZE=ON -DBUILD_TESTING=OFF > /dev/null
cmake --build build-fuzz --target fuzzers -j"$(nproc)"
mkdir -p build-fuzz/corpus
for bin in build-fuzz/*_fuzz; do
  name="$(basename "$bin")"
  mkdir -p "build-fuzz/corpus/$name"
  cp -n fuzz/seeds/* "build-fuzz/corpus/$name/" 2>/dev/null || true
  echo "fuzz: $name for ${SECONDS_EACH}s"
  "$bin" -max_total_time="$SECONDS_EACH" -max_len=4096 -print_final_stats=1 "build-fuzz/corpus/$name" 2>&1 | tail -5
done
echo "fuzz: no crash"
