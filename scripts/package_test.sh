#!/usr/bin/env bash
# Builds the Debian package and proves it the way a user meets it: it installs
# with apt, lists the program, its converter, desktop entry, icons and
# metadata, the entry and the metadata validate, the installed converter turns
# a HEIC into a JPEG as the program starts it, the installed program opens its
# window on a virtual display with a fresh data folder, the package is purged
# again, and lintian reports no error. Needs root (or sudo) for apt-get and
# libheif's heif-enc for the photo.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
id=com.kestrovan.windows
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

fail() {
  echo "package test: $*" >&2
  exit 1
}

bash scripts/package.sh
debs=(build/kestrovan_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package, found: ${debs[*]}"
deb="$root/${debs[0]}"
echo "package test: $deb"
dpkg-deb --info "$deb"

# The control fields: the version, and dependencies found from the program's
# shared libraries rather than written by hand.
[ "$(dpkg-deb -f "$deb" Package)" = "kestrovan" ] || fail "wrong package name"
[[ "$(dpkg-deb -f "$deb" Version)" == 0.4.1-* ]] || fail "version is not 0.4.1-*"
[ "$(dpkg-deb -f "$deb" Section)" = "graphics" ] || fail "section is not graphics"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libsqlite3-0 libheif1 libmtp9; do
  grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
recommends="$(dpkg-deb -f "$deb" Recommends)"
for p in usbmuxd libimobiledevice6 libplist3; do
  grep -Eq "(^|, )$p( |,|$)" <<<"$recommends" || fail "Recommends lacks $p: $recommends"
done

work="$(mktemp -d)"
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then $SUDO apt-get purge -y kestrovan >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "$deb"
installed=1
dpkg -L kestrovan | sort > "$work/files"
expect=(
  /usr/bin/kestrovan
  /usr/libexec/kestrovan/kestrovan-convert
  /usr/share/applications/$id.desktop
  /usr/share/metainfo/$id.metainfo.xml
  /usr/share/icons/hicolor/scalable/apps/$id.svg
  /usr/share/doc/kestrovan/copyright
  /usr/share/doc/kestrovan/changelog.Debian.gz
  /usr/share/man/man1/kestrovan.1.gz
)
for size in 16 22 24 32 48 64 128 256 512; do
  expect+=("/usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
done
for f in "${expect[@]}"; do
  grep -qx "$f" "$work/files" || fail "dpkg -L kestrovan does not list $f"
  [ -f "$f" ] || fail "$f is listed but not installed"
done
# Nothing but the program in bin: the test and automation programs stay out.
programs="$(grep '^/usr/bin/.' "$work/files" || true)"
[ "$programs" = "/usr/bin/kestrovan" ] || fail "unexpected programs: $programs"
for size in 16 22 24 32 48 64 128 256 512; do
  png="/usr/share/icons/hicolor/${size}x${size}/apps/$id.png"
  # PNG signature, then the IHDR width and height as 4-byte big-endian numbers.
  header="$(od -An -tx1 -N24 "$png" | tr -d ' \n')"
  want="$(printf '89504e470d0a1a0a0000000d49484452%08x%08x' "$size" "$size")"
  [ "$header" = "$want" ] || fail "$png is not a ${size}x${size} PNG"
done
if readelf -S /usr/bin/kestrovan | grep -Eq '\.(symtab|debug_info)'; then
  fail "the installed program is not stripped"
fi
zcat /usr/share/doc/kestrovan/changelog.Debian.gz | head -n1 | grep -q '^kestrovan (0\.4\.1-' ||
  fail "the changelog does not start with this version"
head -n1 /usr/share/doc/kestrovan/copyright |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"

if readelf -S /usr/libexec/kestrovan/kestrovan-convert | grep -Eq '\.(symtab|debug_info)'; then
  fail "the installed converter is not stripped"
fi

# The installed converter, started as the program starts it (found from
# /usr/bin at ../libexec/kestrovan): the photo on descriptor 3, the JPEG file
# on 4, its report on 5, a memory limit and the quality as arguments.
python3 - "$work/photo.y4m" <<'INNER'
import sys
w, h = 64, 48
luma = bytes((x * 4 + y) % 256 for y in range(h) for x in range(w))
with open(sys.argv[1], "wb") as f:
    f.write(b"YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg\nFRAME\n" + luma + bytes([128]) * (w * h // 2))
INNER
heif-enc -o "$work/photo.heic" "$work/photo.y4m" >/dev/null
/usr/libexec/kestrovan/kestrovan-convert $((256 << 20)) 0.94 $$ \
  3<"$work/photo.heic" 4>"$work/photo.jpg" 5>"$work/report" ||
  fail "the installed converter failed: $(cat "$work/report")"
report="$(cat "$work/report")"
[ "$report" = "ok $(stat -c %s "$work/photo.jpg")" ] || fail "the converter reported: $report"
[ "$(od -An -tx1 -N3 "$work/photo.jpg" | tr -d ' ')" = "ffd8ff" ] || fail "the converter wrote no JPEG"
echo "package test: the installed converter made a JPEG of $(stat -c %s "$work/photo.jpg") bytes"

desktop-file-validate "/usr/share/applications/$id.desktop"
appstreamcli validate --no-net "/usr/share/metainfo/$id.metainfo.xml"

# The installed program, started as a user would, on a virtual display with a
# window manager. A fresh data folder proves it starts from nothing; the debug
# log shows where the Apple library came from.
mkdir -p "$work/data"
cat > "$work/window.sh" <<'INNER'
set -euo pipefail
work="$1"
XDG_DATA_HOME="$work/data" KESTROVAN_LOG=debug NO_COLOR=1 kestrovan >"$work/out.log" 2>&1 &
pid=$!
status=0
# The window comes within seconds; the limit only catches one that never does.
if ! timeout 300 xdotool search --sync --onlyvisible --name '^Kestrovan$' >"$work/windows"; then
  echo "package test: no visible window named Kestrovan within 300 s" >&2
  status=1
fi
if kill -0 "$pid" 2>/dev/null; then
  kill -TERM "$pid"
else
  echo "package test: the program ended by itself" >&2
  status=1
fi
wait "$pid" || true
exit "$status"
INNER
if ! bash scripts/under-xvfb.sh bash "$work/window.sh" "$work"; then
  cat "$work/out.log" >&2 || true
  fail "the installed program did not open its window"
fi
echo "package test: window $(head -n1 "$work/windows") appeared"
[ -f "$work/data/Kestrovan/kestrovan.db" ] || fail "the program did not make its catalogue in XDG_DATA_HOME"
# From /usr/bin neither the program's folder nor the one above holds the Apple
# library, so it must come from the system's search by soname.
grep 'libimobiledevice' "$work/out.log" | head -n3
grep -q 'loading libimobiledevice DLL path=libimobiledevice-1.0.so.6$' "$work/out.log" ||
  fail "the installed program did not load the Apple library by its soname"
grep -q 'iOS backend: real libimobiledevice' "$work/out.log" ||
  fail "the installed program did not set up the Apple backend"

DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y kestrovan
installed=0
if dpkg-query -W -f='${Status}' kestrovan 2>/dev/null | grep -q "install ok installed"; then
  fail "kestrovan is still installed after the purge"
fi
[ ! -e /usr/bin/kestrovan ] || fail "/usr/bin/kestrovan is still there after the purge"

# Errors fail the test; warnings and information are shown.
lintian --fail-on error --display-info --tag-display-limit 0 "$deb"
echo "package test: passed"
