#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need.
# Idempotent: packages already present are not reinstalled.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-16 libclang-rt-16-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev b3sum dosfstools sqlite3 rsync libheif-examples
  # libraries
  libexpected-dev libfmt-dev libsqlite3-dev nlohmann-json3-dev librust-blake3-dev
  libbrotli-dev libicu-dev libasio-dev libheif-dev libjpeg62-turbo-dev
  libimobiledevice-dev libplist-dev libimobiledevice6 libplist3 usbmuxd
  libmtp-dev libudev-dev libblkid-dev libglib2.0-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
echo "setup: all packages present"
