#!/usr/bin/env bash
# Builds the suites that run threads (the transfer pipeline, the card
# backend, the device service, the run time, the core helpers and the
# single-instance guard, plus the HEIC decode budget) with
# clang-16 under ThreadSanitizer into build-tsan and under AddressSanitizer
# with UndefinedBehaviorSanitizer into build-asan, and runs them there; the
# transfer suite runs three times over, since a race shows only in some
# interleavings. Only these targets are built (the fixture page stands in for
# the real one), so the stage stays cheap on a small machine.
#
#   SANITIZERS="tsan asan" (default both)   which builds to make and run
#   JOBS=N (default nproc)                   parallel compile jobs, for a shared machine
#   SUITE_LIMIT=S (default 1800)             seconds a suite may run before it is
#                                            stopped as hung
#   any extra arguments go to every test binary (e.g. --gtest_also_run_disabled_tests)
set -euo pipefail
cd "$(dirname "$0")/.."

SUITES=(test_transfer test_storage test_storage_e2e test_core test_runtime test_device
  test_platform_instance)
# Built as well for one test that must be the first hashes of its process,
# and for the decode budget that conversions on several threads share.
EXTRA=(test_codec)
FIRST_HASHES=Hasher.TheFirstHashesOfAProcessMayStartOnSeveralThreadsAtOnce
CODEC_THREADED='DecodeBudget.*'
JOBS="${JOBS:-$(nproc)}"
# Far beyond any suite's time under a sanitizer on a busy two-core machine: it
# only stops a suite that hangs, which would otherwise hold the stage for ever.
SUITE_LIMIT="${SUITE_LIMIT:-1800}"
source scripts/clang_tree.sh

# bounded NAME COMMAND...: COMMAND, stopped with its children after
# SUITE_LIMIT seconds; says so when it had to stop it.
bounded() {
  local name="$1" rc=0
  shift
  timeout --kill-after=30 "$SUITE_LIMIT" "$@" || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "sanitize: $name did not end within $SUITE_LIMIT s and was stopped"
  fi
  return "$rc"
}

# run_suites DIR FILTER [ARGS...]: every suite in DIR, FILTER as gtest's.
run_suites() {
  local dir="$1" filter="$2"
  shift 2
  local failed=0
  for suite in "${SUITES[@]}"; do
    local repeat=1
    [ "$suite" = test_transfer ] && repeat=3
    echo "sanitize: $dir/$suite (x$repeat)"
    if ! (cd "$dir" && bounded "$dir/$suite" "./$suite" --gtest_repeat="$repeat" --gtest_brief=1 \
      --gtest_filter="$filter" "$@"); then
      echo "sanitize: $dir/$suite FAILED"
      failed=1
    fi
  done
  echo "sanitize: $dir/test_codec $FIRST_HASHES"
  if ! (cd "$dir" && bounded "$dir/test_codec" ./test_codec --gtest_filter="$FIRST_HASHES" --gtest_brief=1); then
    echo "sanitize: $dir/test_codec FAILED"
    failed=1
  fi
  echo "sanitize: $dir/test_codec $CODEC_THREADED"
  if ! (cd "$dir" && bounded "$dir/test_codec" ./test_codec --gtest_filter="$CODEC_THREADED" --gtest_brief=1); then
    echo "sanitize: $dir/test_codec FAILED"
    failed=1
  fi
  return "$failed"
}

build() {
  local dir="$1" option="$2"
  clang_tree "$dir" "-D$option=ON"
  cmake --build "$dir" -j"$JOBS" --target "${SUITES[@]}" "${EXTRA[@]}"
}

# The reports name functions and lines only with a symbolizer.
symbolizer=""
for s in llvm-symbolizer-16 llvm-symbolizer llvm-symbolizer-14; do
  if command -v "$s" > /dev/null; then
    symbolizer="external_symbolizer_path=$(command -v "$s")"
    break
  fi
done

status=0
for kind in ${SANITIZERS:-tsan asan}; do
  case "$kind" in
    tsan)
      build build-tsan KV_TSAN
      # The crash tests fork a child from a parent that runs threads (a live
      # run beside the one killed, or the device service), which
      # ThreadSanitizer does not support: they run in the ctest stage, as
      # does the run in a forked child under a limit on processes, which
      # starts threads after the fork. second_deadlock_stack: both stacks of a
      # lock-order report.
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $symbolizer" \
        run_suites build-tsan \
        "-KillPoints/CrashSafety.*:FuseDestination.AKill*:ARunUnderTheUsersLimitOnProcesses.*" \
        "$@" || status=1
      ;;
    asan)
      build build-asan KV_SANITIZE
      ASAN_OPTIONS="detect_leaks=1 abort_on_error=1 strict_string_checks=1 $symbolizer" \
        LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp" \
        UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 $symbolizer" \
        run_suites build-asan "*" "$@" || status=1
      ;;
    *)
      echo "sanitize: unknown sanitizer $kind" >&2
      exit 2
      ;;
  esac
done
exit "$status"
