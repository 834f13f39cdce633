#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need.
# Idempotent: packages already present are not reinstalled.
set -euo pipefail

PACKAGES=(
  # toolchain, and a compiler cache (kept in the user's cache folder, outside the tree)
  build-essential cmake ninja-build pkg-config clang-16 libclang-rt-16-dev ccache
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev b3sum dosfstools sqlite3 rsync libheif-examples
  # the durability tests: a FUSE filesystem of their own under a loop-mounted ext4
  libfuse3-dev fuse3 e2fsprogs mount
  # destinations on other systems' disks, through the FUSE drivers Debian mounts
  # them with: NTFS, exFAT and FAT images made and mounted by the tests
  ntfs-3g exfat-fuse exfatprogs fusefat
  # libraries
  libexpected-dev libfmt-dev libsqlite3-dev nlohmann-json3-dev librust-blake3-dev
  libbrotli-dev libicu-dev libasio-dev libheif-dev libjpeg62-turbo-dev liblcms2-dev
  libimobiledevice-dev libplist-dev libimobiledevice6 libplist3 usbmuxd
  # the emulated iPhone (Debian's Python with its cryptography) and the tools that check it
  python3 python3-cryptography libimobiledevice-utils
  libmtp-dev libudev-dev libblkid-dev libglib2.0-dev
  # the emulated MTP phone: built against libusb's header, checked with mtp-tools
  libusb-1.0-0-dev mtp-tools
  # the page's browser tests: Debian's Chromium and fonts for every script the
  # texts use (Latin, Greek, Cyrillic, Arabic, Hebrew, Devanagari, Thai, CJK)
  chromium fonts-noto-core fonts-noto-cjk
  # the generated assets: logos and application icons rasterised from SVG (rsvg-convert),
  # JetBrains Mono converted from its TTFs to woff2 (woff2_compress)
  librsvg2-bin woff2 fonts-jetbrains-mono
  # the window: GTK 3, WebKitGTK 4.1
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # window tests: a virtual display, a small window manager, a session bus,
  # a notification daemon, input and window-query tools
  xvfb xauth openbox dbus dbus-x11 dunst xdotool wmctrl x11-utils
  # end-to-end tests: WebKitWebDriver drives the automation build; libheif's
  # encoder and decoder make the card's HEIC and JPEG files
  webkit2gtk-driver libheif-examples
  # the Debian package: its build (dpkg-shlibdeps, dpkg-buildflags), its checks
  # (lintian, desktop-file-validate, appstreamcli) and the ELF tools to inspect it
  dpkg-dev fakeroot lintian desktop-file-utils appstream binutils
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

# The page builds with the machine's own Node.js and npm. Debian's are older
# and would replace them, so they are checked here, never installed.
need_node="20.19.0"
need_npm="11.0.0"
version_at_least() { [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n1)" = "$2" ]; }
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "setup: Node.js >= $need_node and npm >= $need_npm are needed for the page (web/);" \
       "install them from nodejs.org or a version manager, not from Debian's packages" >&2
  exit 1
fi
have_node="$(node -p 'process.versions.node')"
have_npm="$(npm --version)"
if ! version_at_least "$have_node" "$need_node"; then
  echo "setup: Node.js $have_node is too old; the page needs Node.js >= $need_node" \
       "(install it from nodejs.org or a version manager, not from Debian's packages)" >&2
  exit 1
fi
if ! version_at_least "$have_npm" "$need_npm"; then
  echo "setup: npm $have_npm is too old; the page needs npm >= $need_npm (npm install -g npm@11)" >&2
  exit 1
fi
echo "setup: Node.js $have_node and npm $have_npm"
