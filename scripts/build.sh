#!/usr/bin/env bash
# Configures and builds into ./build (extra arguments go to cmake's configure
# step). The tree is built with Debian's hardening flags, as a Debian package
# is: scripts/package.sh packages the program from this same tree, and the
# end-to-end suite drives kestrovan-automation built here, so the libraries are
# compiled once for all of them. A compiler cache (ccache, outside the tree) is
# used when it is installed; CCACHE_DISABLE=1 builds without it.
#   KV_BUILD_TARGETS="a b"   builds only these targets (default: all)
#   KV_JOBS=N                parallel jobs (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."

export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cppflags="$(dpkg-buildflags --get CPPFLAGS)"
cflags="$(dpkg-buildflags --get CFLAGS) $cppflags"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  "${launcher[@]}" "$@"
targets=()
for t in ${KV_BUILD_TARGETS:-}; do
  targets+=(--target "$t")
done
cmake --build build -j"${KV_JOBS:-$(nproc)}" "${targets[@]}"
