#!/usr/bin/env bash
# The program's HEIC conversion against `heif-convert` on the same photos,
# on every core: two sets, 40 heavy photos (14 of 24, 13 of 48 and 13 of 100
# megapixels) and 40 of 12 megapixels, made once by heic_photos in WORKDIR
# as cards (DCIM/100APPLE) and kept for later runs. Each round times, on a
# warm page cache:
#   - heif-convert -q 94 over every photo with `xargs -P $(nproc)`;
#   - the pipeline's way of converting (heic_pool_bench: a converter process
#     for each photo, one worker per core, the process's decode budget), and
#     the same with the fixed 3 GiB budget of old (--budget-bytes);
#   - a whole transfer of the card with "Convert HEIC to JPEG" on
#     (transfer_bench --convert: the walk, the hash of every file, the
#     conversions, placing, the ledger and the flush to the disk), into a new
#     destination and data folder.
# and the script prints each round's seconds and, per set, the medians and
# the median of each round's ratio to heif-convert's (also to heif-convert
# with its JPEGs fsynced, as a transfer has them). Run it when the computer is otherwise idle
# (`uptime`); not a test.
#
#   heic_compare.sh BUILD_DIR WORKDIR [ROUNDS]     (default: 3 rounds)
#
# SETS ("heavy 12mp" by default) chooses the sets. OTHER_TRANSFER names
# another build's transfer_bench (an older commit's, with its converter
# beside it) to time in each round as well.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
W=$2
ROUNDS=${3:-3}
SETS=${SETS:-heavy 12mp}
PHOTOS=$BUILD/bench/heic_photos
POOL=$BUILD/bench/heic_pool_bench
TRANSFER=$BUILD/bench/transfer_bench
for b in "$PHOTOS" "$POOL" "$TRANSFER"; do
    [ -x "$b" ] || { echo "heic_compare: $b is not built" >&2; exit 1; }
done
command -v heif-convert > /dev/null || { echo "heic_compare: heif-convert is not installed (libheif-examples)" >&2; exit 1; }
CORES=$(nproc)
OLD_BUDGET=$((3 << 30))

make_set() {
    local name=$1 dir=$W/$1/DCIM/100APPLE
    case $name in
    heavy)
        "$PHOTOS" "$dir" 14 6048 4032 A24
        "$PHOTOS" "$dir" 13 8064 6048 B48
        "$PHOTOS" "$dir" 13 11520 8640 C100
        ;;
    12mp) "$PHOTOS" "$dir" 40 4032 3024 IMG ;;
    *) echo "heic_compare: no set $name" >&2; exit 2 ;;
    esac
}

now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.3f}')"; }
json_seconds() { python3 -c 'import json,sys; print(json.loads(sys.stdin.read().strip().splitlines()[-1])["seconds"])'; }

# One transfer of the set's card into a new destination and data folder.
time_transfer() {
    rm -rf "$W/dest" "$W/data"
    mkdir -p "$W/dest"
    local line copied
    line=$("$1" --source "$src" --dest "$W/dest" --data "$W/data" --convert)
    copied=$(python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(d["copied"], d["failed"])' "$line")
    [ "$copied" = "${#files[@]} 0" ] || { echo "heic_compare: the transfer copied/failed $copied: $line" >&2; exit 1; }
    echo "$line" | json_seconds
    rm -rf "$W/dest" "$W/data"
}

echo "computer: $CORES cores, $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo); $(uptime)"
RESULTS=$W/results.txt
: > "$RESULTS"
for set in $SETS; do
    make_set "$set"
    src=$W/$set
    mapfile -t files < <(find "$src/DCIM" -name '*.HEIC' | sort)
    echo "set $set: ${#files[@]} photos, $(du -sb "$src/DCIM" | cut -f1) bytes"
    for round in $(seq 1 "$ROUNDS"); do
        cat "${files[@]}" > /dev/null
        out=$W/out
        rm -rf "$out"
        mkdir -p "$out"
        t0=$(now)
        printf '%s\0' "${files[@]}" |
            xargs -0 -P "$CORES" -I{} sh -c 'heif-convert -q 94 "$1" "$2/$(basename "$1" .HEIC).jpg" > /dev/null' _ {} "$out"
        tool=$(elapsed "$t0" "$(now)")
        [ "$(find "$out" -name '*.jpg' | wc -l)" -eq "${#files[@]}" ] || { echo "heic_compare: heif-convert missed photos" >&2; exit 1; }
        # A transfer puts each JPEG on the disk (fsync) before it names it;
        # heif-convert leaves them in the page cache. `sync FILE...` fsyncs
        # each, for a figure that does the same.
        sync "$out"/*.jpg
        tool_synced=$(elapsed "$t0" "$(now)")

        rm -rf "$out"
        pool=$("$POOL" "$out" "${files[@]}" | json_seconds)
        rm -rf "$out"
        pool_old=$("$POOL" "$out" --budget-bytes "$OLD_BUDGET" "${files[@]}" | json_seconds)
        rm -rf "$out"

        transfer=$(time_transfer "$TRANSFER")
        other=0
        [ -z "${OTHER_TRANSFER:-}" ] || other=$(time_transfer "$OTHER_TRANSFER")
        echo "  round $round: heif-convert ${tool}s (${tool_synced}s with its JPEGs synced), pool ${pool}s, pool with 3 GiB ${pool_old}s, transfer ${transfer}s${OTHER_TRANSFER:+, other transfer ${other}s}"
        echo "$set $tool $pool $pool_old $transfer $other $tool_synced" >> "$RESULTS"
    done
done
python3 - "$RESULTS" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, *values = line.split()
    rows.setdefault(name, []).append([float(v) for v in values])
for name, runs in rows.items():
    # Each ratio is taken within its round (the same load on both sides),
    # then the median of the rounds.
    def med(i):
        return statistics.median(r[i] for r in runs)
    def ratio(i, to=0):
        return statistics.median(r[i] / r[to] for r in runs)
    parts = [f"heif-convert {med(0):.2f}s ({med(5):.2f}s with its JPEGs synced)",
             f"pool {med(1):.2f}s ({ratio(1):.2f}x)",
             f"pool with the 3 GiB budget {med(2):.2f}s ({ratio(2):.2f}x)",
             f"transfer with conversion {med(3):.2f}s ({ratio(3):.2f}x; "
             f"{ratio(3, 5):.2f}x heif-convert synced)"]
    if med(4):
        parts.append(f"other transfer {med(4):.2f}s ({ratio(4):.2f}x; "
                     f"{ratio(4, 5):.2f}x heif-convert synced)")
    print(f"{name}: medians of {len(runs)} rounds: " + "; ".join(parts))
PY
