# Sourced by scripts/fuzz.sh and scripts/sanitize_test.sh.
# clang_tree DIR [CMAKE-ARGS...]: configures DIR as a clang-16 tree without the
# real page (the fixture page stands in). Its code carries line tables only,
# which is all a sanitizer report needs to name files and lines, at a fraction
# of the compile time of full debug information. The fuzz targets are built
# in the AddressSanitizer tree, so the libraries they share with the sanitizer
# suites are compiled once. A compiler cache (ccache) is used when installed.
clang_tree() {
  local dir="$1"
  shift
  local flags="-O2 -gline-tables-only -DNDEBUG"
  local launcher=()
  if command -v ccache > /dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
    -DKV_PAGE=OFF -DKV_AUTOMATION=OFF "${launcher[@]}" "$@" > /dev/null
}
