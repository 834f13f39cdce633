#!/usr/bin/env bash
# Debian's own mtp-tools, through the real libmtp, against the emulated
# phone: they must find it, list what it serves and fetch it byte for byte.
# A tool that works against the emulator is the best evidence that the
# emulator speaks MTP as libmtp expects a phone to.
#
#   mtp_tools_test.sh <folder with the replacement libusb/libudev>
set -euo pipefail

emu_dir=$1
for tool in mtp-detect mtp-files mtp-getfile; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (mtp-tools)"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/phone/DCIM/Camera" "$work/phone/Pictures" "$work/sd/DCIM/Camera"
head -c 2500000 /dev/urandom >"$work/phone/DCIM/Camera/IMG_20240115_103000.jpg"
head -c 512 /dev/urandom >"$work/phone/DCIM/Camera/IMG_exact_packet.jpg"
printf 'small' >"$work/phone/DCIM/Camera/VID_20240116.mp4"
head -c 70000 /dev/urandom >"$work/phone/Pictures/Été à Zürich.png"
head -c 4096 /dev/urandom >"$work/sd/DCIM/Camera/IMG_0002.jpg"
truncate -s 5000000000 "$work/sd/DCIM/Camera/VID_big.mp4"   # sparse, over 4 GiB

cat >"$work/phone.cfg" <<EOF
trace $work/trace
device pixel
storage $work/phone Internal shared storage
removable_storage $work/sd SD card
EOF

run() { KV_MTP_EMULATOR="$work/phone.cfg" LD_LIBRARY_PATH="$emu_dir" TZ=UTC timeout 60 "$@"; }
fail() { echo "FAIL: $*"; exit 1; }

# The replacement is what the tools load, not the system's libusb.
LD_DEBUG=libs run mtp-detect >/dev/null 2>"$work/ld.log" || true
grep -q "$emu_dir/libusb-1.0.so.0" "$work/ld.log" || fail "mtp-detect did not load the emulator's libusb"

run mtp-detect >"$work/detect.out" 2>&1 || fail "mtp-detect failed: $(tail -5 "$work/detect.out")"
for want in "Google Inc: Nexus/Pixel (MTP) (18d1:4ee1) @ bus 1, dev 5" \
            "Interface description contains the string \"MTP\"" \
            "Manufacturer: Google" "Model: Pixel 7" "Serial number: EMU0001" \
            "Friendly name: Pixel 7" "StorageDescription: Internal shared storage" \
            "StorageDescription: SD card" "95c1: Get Partial Object (64bit Offset)"; do
  grep -qF "$want" "$work/detect.out" || fail "mtp-detect does not show: $want"
done

run mtp-files >"$work/files.out" 2>&1 || fail "mtp-files failed: $(tail -5 "$work/files.out")"
# "File ID: n" then "Filename: name" then "File size n (…) bytes".
awk '/^File ID:/ {id=$3} /^   Filename:/ {sub(/^   Filename: /, ""); name=$0}
     /^   File size/ {print id "\t" $3 "\t" name}' "$work/files.out" >"$work/listing"
expect_listed() {  # name size
  grep -qP "^\d+\t$2\t\Q$1\E$" "$work/listing" || fail "mtp-files does not list $1 with size $2"
}
expect_listed IMG_20240115_103000.jpg 2500000
expect_listed IMG_exact_packet.jpg 512
expect_listed VID_20240116.mp4 5
expect_listed "Été à Zürich.png" 70000
expect_listed IMG_0002.jpg 4096
expect_listed VID_big.mp4 5000000000
[ "$(wc -l <"$work/listing")" -eq 6 ] || fail "mtp-files lists $(wc -l <"$work/listing") files, not 6"

fetch() {  # name local-original
  local id
  id=$(awk -F'\t' -v n="$1" '$3 == n {print $1}' "$work/listing")
  run mtp-getfile "$id" "$work/fetched" >"$work/getfile.out" 2>&1 || fail "mtp-getfile $id ($1) failed"
  cmp -s "$work/fetched" "$2" || fail "mtp-getfile $1 is not byte-identical"
  rm -f "$work/fetched"
}
fetch IMG_20240115_103000.jpg "$work/phone/DCIM/Camera/IMG_20240115_103000.jpg"
fetch IMG_exact_packet.jpg "$work/phone/DCIM/Camera/IMG_exact_packet.jpg"
fetch VID_20240116.mp4 "$work/phone/DCIM/Camera/VID_20240116.mp4"
fetch "Été à Zürich.png" "$work/phone/Pictures/Été à Zürich.png"
fetch IMG_0002.jpg "$work/sd/DCIM/Camera/IMG_0002.jpg"

# A phone that is not in libmtp's table is recognised by probing its
# interface string, as libmtp does for most Android phones.
cat >"$work/generic.cfg" <<EOF
device generic
vid 0x1209
pid 0x0001
bus 2
address 7
manufacturer Emulated
model Generic Phone
extensions microsoft.com: 1.0;
storage $work/phone Internal storage
EOF
KV_MTP_EMULATOR="$work/generic.cfg" LD_LIBRARY_PATH="$emu_dir" timeout 60 mtp-files \
  >"$work/generic.out" 2>&1 || fail "mtp-files on the generic phone failed: $(tail -5 "$work/generic.out")"
grep -q "is UNKNOWN in libmtp" "$work/generic.out" || fail "the generic phone was found in libmtp's table"
grep -q "Filename: IMG_20240115_103000.jpg" "$work/generic.out" || fail "the generic phone lists nothing"

# An unplugged phone is simply not there.
printf 'trace %s/trace\n' "$work" >"$work/none.cfg"
KV_MTP_EMULATOR="$work/none.cfg" LD_LIBRARY_PATH="$emu_dir" timeout 60 mtp-detect >"$work/none.out" 2>&1 || true
grep -q "No raw devices found" "$work/none.out" || fail "mtp-detect found a phone that is not plugged in"

echo "mtp-tools: detect, list and fetch agree with the emulator"
