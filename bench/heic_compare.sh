#!/usr/bin/env bash
# The program's HEIC conversion against `heif-convert` on the same photos,
# on the CPUs this script may run on: three sets, made once by heic_photos in
# WORKDIR as cards (DCIM/100APPLE) and kept for later runs:
#   heavy  40 photos (14 of 24, 13 of 48 and 13 of 100 megapixels) of about
#          3.5 MB each;
#   20mb   the same sizes at about 20 MB each (830-870 MB in all), as a
#          camera at its finest quality writes them: the decoder has six
#          times the stream to read and the card to copy is as big;
#   12mp   40 photos of 12 megapixels.
# Each round times, on a warm page cache:
#   - heif-convert -q 94 over every photo with `xargs -P N`, N the CPUs this
#     script may run on (`nproc`, which honours `taskset`), and the same with
#     its JPEGs fsynced, as a transfer has them;
#   - the pipeline's way of converting (heic_pool_bench: a converter process
#     for each photo, N workers, the process's decode budget), and the same
#     with the fixed 3 GiB budget of old (--budget-bytes); SKIP_POOL=1 leaves
#     both out;
#   - a whole transfer of the card with "Convert HEIC to JPEG" on
#     (transfer_bench --convert: the walk, the hash of every file, the
#     conversions, placing, the ledger and the flush to the disk), into a new
#     destination and data folder.
# While heif-convert and each transfer run, a sampler counts every
# SAMPLE_SECONDS (0.5) the converter processes running below it
# (heif-convert, kestrovan-convert), and the round prints that timeline and
# when the transfer reported each file. A transfer that keeps fewer
# conversions going than there are CPUs shows it there. The script prints each
# round's seconds and, per set, the medians and the median of each round's
# ratio to heif-convert's (also to heif-convert with its JPEGs synced).
#
# The computer should be otherwise idle (the load average is printed with
# every round); `taskset -c 8-13 heic_compare.sh ...` measures six CPUs, with
# everything the script starts on them. Not a test.
#
#   heic_compare.sh BUILD_DIR WORKDIR [ROUNDS]     (default: 3 rounds)
#
# SETS ("heavy 20mb 12mp" by default) chooses the sets. OTHER_TRANSFER names
# another build's transfer_bench (an older commit's, with its converter
# beside it) to time in each round as well; the two transfers take turns at
# going first. The timelines and reports are kept in WORKDIR/logs.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
W=$2
ROUNDS=${3:-3}
SETS=${SETS:-heavy 20mb 12mp}
SAMPLE_SECONDS=${SAMPLE_SECONDS:-0.5}
SKIP_POOL=${SKIP_POOL:-0}
HERE=$(cd "$(dirname "$0")" && pwd)
SAMPLER=$HERE/inflight_sampler.py
PHOTOS=$BUILD/bench/heic_photos
POOL=$BUILD/bench/heic_pool_bench
TRANSFER=$BUILD/bench/transfer_bench
for b in "$PHOTOS" "$POOL" "$TRANSFER" ${OTHER_TRANSFER:+"$OTHER_TRANSFER"}; do
    [ -x "$b" ] || { echo "heic_compare: $b is not built" >&2; exit 1; }
done
command -v heif-convert > /dev/null || { echo "heic_compare: heif-convert is not installed (libheif-examples)" >&2; exit 1; }
# The CPUs this process may run on, not the computer's: under taskset the
# comparison is with as many heif-converts as there are CPUs to run them.
CORES=$(nproc)
OLD_BUDGET=$((3 << 30))
LOGS=$W/logs
mkdir -p "$LOGS"

make_set() {
    local name=$1 dir=$W/$1/DCIM/100APPLE
    case $name in
    heavy)
        "$PHOTOS" "$dir" 14 6048 4032 A24
        "$PHOTOS" "$dir" 13 8064 6048 B48
        "$PHOTOS" "$dir" 13 11520 8640 C100
        ;;
    20mb)
        "$PHOTOS" "$dir" 14 6048 4032 A24 --photo-bytes 20000000
        "$PHOTOS" "$dir" 13 8064 6048 B48 --photo-bytes 20000000
        "$PHOTOS" "$dir" 13 11520 8640 C100 --photo-bytes 20000000
        ;;
    12mp) "$PHOTOS" "$dir" 40 4032 3024 IMG ;;
    *) echo "heic_compare: no set $name" >&2; exit 2 ;;
    esac
}

now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.3f}')"; }
json_seconds() { python3 -c 'import json,sys; print(json.loads(sys.stdin.read().strip().splitlines()[-1])["seconds"])'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# The sampler's timeline: rows of 20 samples, each row led by its first
# sample's time, then the most in flight, when N were first in flight and
# the mean while the run went.
show_timeline() {
    python3 - "$1" "$2" "$CORES" <<'PY'
import sys
path, label, cores = sys.argv[1], sys.argv[2], int(sys.argv[3])
rows = [line.split() for line in open(path)]
samples = [(float(t), int(c)) for t, c in rows]
if not samples:
    print(f"    {label}: ended before the first sample")
    sys.exit()
counts = [c for _, c in samples]
full = next((t for t, c in samples if c >= cores), None)
interval = samples[1][0] - samples[0][0] if len(samples) > 1 else samples[0][0]
print(f"    {label}: converters in flight, a count every {interval:.1f} s from the second at the "
      f"row's start: most {max(counts)}, mean {sum(counts) / len(counts):.1f} of {cores}, "
      + (f"{cores} first at {full:.1f} s" if full is not None else f"never {cores}"))
for i in range(0, len(samples), 20):
    print(f"      {samples[i][0]:6.1f}: " + " ".join(f"{c:2d}" for _, c in samples[i:i + 20]))
PY
}

show_reported() {
    python3 - "$1" <<'PY'
import sys
times = [f"{float(line.split()[0]):.1f}" for line in open(sys.argv[1]) if line.strip()]
# Files reported together (a group's) as "SECONDSxCOUNT".
runs = []
for t in times:
    if runs and runs[-1][0] == t:
        runs[-1][1] += 1
    else:
        runs.append([t, 1])
if runs:
    print("    files reported at (s): " + " ".join(t if n == 1 else f"{t}x{n}" for t, n in runs))
PY
}

# One transfer of the set's card into a new destination and data folder,
# sampled as it runs; prints its seconds. $1: the transfer_bench, $2: the
# name its logs are kept under.
time_transfer() {
    local bin=$1 tag=$2 progress=() t0 pid sampler line copied
    rm -rf "$W/dest" "$W/data"
    mkdir -p "$W/dest"
    # An older build's bench may not know --progress.
    if grep -qa -- '--progress' "$bin"; then progress=(--progress "$LOGS/$tag.reported"); fi
    rm -f "$LOGS/$tag.reported"
    t0=$(now)
    "$bin" --source "$src" --dest "$W/dest" --data "$W/data" --convert "${progress[@]}" > "$LOGS/$tag.json" &
    pid=$!
    python3 "$SAMPLER" "$pid" kestrovan-convert "$t0" "$SAMPLE_SECONDS" "$LOGS/$tag.inflight" &
    sampler=$!
    wait "$pid"
    wait "$sampler"
    line=$(tail -n 1 "$LOGS/$tag.json")
    copied=$(python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(d["copied"], d["failed"])' "$line")
    [ "$copied" = "${#files[@]} 0" ] || { echo "heic_compare: the transfer copied/failed $copied: $line" >&2; exit 1; }
    echo "$line" | json_seconds
    rm -rf "$W/dest" "$W/data"
}

echo "computer: $CORES CPUs to run on ($(taskset -pc $$ | sed 's/.*: //') of $(getconf _NPROCESSORS_ONLN)), $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo); $(uptime)"
echo "transfer: $TRANSFER${OTHER_TRANSFER:+; other transfer: $OTHER_TRANSFER}"
RESULTS=$W/results.txt
: > "$RESULTS"
for set in $SETS; do
    make_set "$set"
    src=$W/$set
    mapfile -t files < <(find "$src/DCIM" -name '*.HEIC' | sort)
    echo "set $set: ${#files[@]} photos, $(du -sb "$src/DCIM" | cut -f1) bytes"
    for round in $(seq 1 "$ROUNDS"); do
        at_start=$(load)
        cat "${files[@]}" > /dev/null
        out=$W/out
        rm -rf "$out"
        mkdir -p "$out"
        tag=$set-$round
        t0=$(now)
        printf '%s\0' "${files[@]}" |
            xargs -0 -P "$CORES" -I{} sh -c 'heif-convert -q 94 "$1" "$2/$(basename "$1" .HEIC).jpg" > /dev/null' _ {} "$out" &
        xargs_pid=$!
        python3 "$SAMPLER" "$xargs_pid" heif-convert "$t0" "$SAMPLE_SECONDS" "$LOGS/$tag-heif-convert.inflight" &
        sampler=$!
        wait "$xargs_pid"
        tool=$(elapsed "$t0" "$(now)")
        wait "$sampler"
        [ "$(find "$out" -name '*.jpg' | wc -l)" -eq "${#files[@]}" ] || { echo "heic_compare: heif-convert missed photos" >&2; exit 1; }
        # A transfer puts each JPEG on the disk (fsync) before it names it;
        # heif-convert leaves them in the page cache. `sync FILE...` fsyncs
        # each, for a figure that does the same.
        sync "$out"/*.jpg
        tool_synced=$(elapsed "$t0" "$(now)")
        rm -rf "$out"

        pool=0
        pool_old=0
        if [ "$SKIP_POOL" != 1 ]; then
            pool=$("$POOL" "$out" --threads "$CORES" "${files[@]}" | json_seconds)
            rm -rf "$out"
            pool_old=$("$POOL" "$out" --threads "$CORES" --budget-bytes "$OLD_BUDGET" "${files[@]}" | json_seconds)
            rm -rf "$out"
        fi

        other=0
        # The two transfers take turns at going first: whatever the first
        # leaves behind (the disk still writing back) falls on each alike.
        if [ -n "${OTHER_TRANSFER:-}" ] && [ $((round % 2)) -eq 0 ]; then
            other=$(time_transfer "$OTHER_TRANSFER" "$tag-other")
            transfer=$(time_transfer "$TRANSFER" "$tag-transfer")
        else
            transfer=$(time_transfer "$TRANSFER" "$tag-transfer")
            [ -z "${OTHER_TRANSFER:-}" ] || other=$(time_transfer "$OTHER_TRANSFER" "$tag-other")
        fi
        at_end=$(load)
        pool_text="pool ${pool}s, pool with 3 GiB ${pool_old}s, "
        [ "$SKIP_POOL" != 1 ] || pool_text=""
        echo "  round $round (load $at_start to $at_end): heif-convert -P $CORES ${tool}s (${tool_synced}s with its JPEGs synced), ${pool_text}transfer ${transfer}s${OTHER_TRANSFER:+, other transfer ${other}s}"
        show_timeline "$LOGS/$tag-heif-convert.inflight" "heif-convert"
        show_timeline "$LOGS/$tag-transfer.inflight" "transfer"
        [ ! -s "$LOGS/$tag-transfer.reported" ] || show_reported "$LOGS/$tag-transfer.reported"
        if [ -n "${OTHER_TRANSFER:-}" ]; then
            show_timeline "$LOGS/$tag-other.inflight" "other transfer"
            [ ! -s "$LOGS/$tag-other.reported" ] || show_reported "$LOGS/$tag-other.reported"
        fi
        echo "$set $tool $pool $pool_old $transfer $other $tool_synced" >> "$RESULTS"
    done
done
python3 - "$RESULTS" "$CORES" <<'PY'
import statistics, sys
cores = sys.argv[2]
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
    parts = [f"heif-convert -P {cores} {med(0):.2f}s ({med(5):.2f}s with its JPEGs synced)"]
    if med(1):
        parts += [f"pool {med(1):.2f}s ({ratio(1):.2f}x)",
                  f"pool with the 3 GiB budget {med(2):.2f}s ({ratio(2):.2f}x)"]
    parts.append(f"transfer with conversion {med(3):.2f}s ({ratio(3):.2f}x heif-convert -P {cores}; "
                 f"{ratio(3, 5):.2f}x heif-convert synced)")
    if med(4):
        parts.append(f"other transfer {med(4):.2f}s ({ratio(4):.2f}x heif-convert -P {cores}; "
                     f"{ratio(4, 5):.2f}x heif-convert synced); transfer/other {ratio(3, 4):.2f}x")
    print(f"{name} on {cores} CPUs: medians of {len(runs)} rounds: " + "; ".join(parts))
PY
