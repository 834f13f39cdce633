#!/usr/bin/env bash
# Builds the Debian package: a Release build of the program with the real page
# in ./build-package, with Debian's hardening flags, then CPack. The package is
# left at build-package/kestrovan_<version>_<arch>.deb (extra arguments go to
# cmake's configure step, e.g. -DKV_PACKAGE_MAINTAINER="Name <address>"; KV_JOBS
# limits the parallel jobs).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-package

export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cppflags="$(dpkg-buildflags --get CPPFLAGS)"
cflags="$(dpkg-buildflags --get CFLAGS) $cppflags"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

# Only the program and its installed data are built: the install step must not
# wait for every test and benchmark. A package is never the automation build,
# whatever the arguments or the folder's cache say.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_PAGE=ON \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "$@" -DKV_AUTOMATION=OFF
cmake --build "$dir" -j"${KV_JOBS:-$(nproc)}" --target kestrovan kv_install_data
rm -f "$dir"/kestrovan_*.deb
(cd "$dir" && cpack -G DEB)
ls "$dir"/kestrovan_*.deb
