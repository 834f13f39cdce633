#!/usr/bin/env bash
# Builds the Debian package: the program with the real page in ./build, the
# tree scripts/build.sh makes with Debian's hardening flags, then CPack, which
# installs it stripped. Only the program, its converter process and its
# installed data are built, so the package does not wait for the tests; a tree
# already built (as in CI) only has to be packaged. Only `kestrovan` and
# `kestrovan-convert` are installed, never the automation program beside them.
# The package is left at build/kestrovan_<version>_<arch>.deb (extra arguments
# go to cmake's configure step, e.g. -DKV_PACKAGE_MAINTAINER="Name <address>";
# KV_JOBS limits the parallel jobs).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build

KV_BUILD_TARGETS="kestrovan kestrovan-convert kv_install_data" bash scripts/build.sh -DKV_PAGE=ON \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "$@"
rm -f "$dir"/kestrovan_*.deb
(cd "$dir" && cpack -G DEB)
ls "$dir"/kestrovan_*.deb
