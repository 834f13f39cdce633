#!/usr/bin/env bash
# Builds the fuzz targets with clang-16 (AddressSanitizer, UndefinedBehaviorSanitizer,
# libFuzzer) in build-asan, the tree scripts/sanitize_test.sh runs its
# AddressSanitizer suites in, and runs each for FUZZ_SECONDS (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH="${FUZZ_SECONDS:-60}"
source scripts/clang_tree.sh
dir=build-asan
clang_tree "$dir" -DKV_SANITIZE=ON -DKV_FUZZ=ON
cmake --build "$dir" --target fuzzers -j"$(nproc)"
mkdir -p "$dir/corpus"
for bin in "$dir"/*_fuzz; do
  name="$(basename "$bin")"
  mkdir -p "$dir/corpus/$name"
  cp -n fuzz/seeds/* "$dir/corpus/$name/" 2>/dev/null || true
  echo "fuzz: $name for ${SECONDS_EACH}s"
  "$bin" -max_total_time="$SECONDS_EACH" -max_len=4096 -print_final_stats=1 "$dir/corpus/$name" 2>&1 | tail -5
done
echo "fuzz: no crash"
