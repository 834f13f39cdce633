#!/usr/bin/env bash
# Compares transfer_bench with `cp -r` (first copy) and with
# `rsync -a --ignore-existing` (re-run over a complete copy) on one generated,
# page-cache-warm tree; every side is timed until its data is synced.
# Each timed run has only the tree and its own copy around (copies are removed
# and the disk given time to settle in between, which matters on virtual disks
# mounted with "discard"); the rounds alternate the order of cp and
# transfer_bench.
#
#   transfer_compare.sh TRANSFER_BENCH WORKDIR [FILES] [MIN_BYTES] [MAX_BYTES] [ROUNDS]
#
# Defaults: 2000 files of 0.5 to 4 MiB in DCIM/1NN folders of 100 each, 2 rounds.
# Each round also times the re-run again right after another program wrote
# DIRTY_MB (800) MiB to the same filesystem without syncing it: a run that
# copies nothing flushes nothing, so it must not wait for that data.
# SETTLE_SECONDS (20) and DROP_SECONDS (15) are the idle waits.
# SOURCE_DIR puts the tree elsewhere than WORKDIR/src: on a tmpfs it is a card
# in memory, whose reads cost nothing, so only the copying side is timed
# (the copies stay in WORKDIR).
set -euo pipefail
BIN=$1
W=$2
N=${3:-2000}
MIN=${4:-524288}
MAX=${5:-4194304}
ROUNDS=${6:-2}
DIRTY_MB=${DIRTY_MB:-800}
SETTLE_SECONDS=${SETTLE_SECONDS:-20}
DROP_SECONDS=${DROP_SECONDS:-15}

mkdir -p "$W"
SRC=${SOURCE_DIR:-$W/src}
if [ ! -f "$SRC/.complete-$N-$MIN-$MAX" ]; then
    rm -rf "$SRC"
    python3 - "$SRC" "$N" "$MIN" "$MAX" <<'PY'
import os, random, sys
src, n, lo, hi = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(42)
for i in range(n):
    d = os.path.join(src, "DCIM", "%dBENCH" % (100 + i // 100))
    os.makedirs(d, exist_ok=True)
    ext = "MOV" if i % 10 == 0 else "JPG"
    with open(os.path.join(d, "IMG_%05d.%s" % (i, ext)), "wb") as f:
        f.write(rng.randbytes(rng.randint(lo, hi)))
PY
    touch "$SRC/.complete-$N-$MIN-$MAX"
fi
echo "tree: $N files, $(du -sb --exclude='.complete*' "$SRC" | cut -f1) bytes"

warm() { find "$SRC" -type f -exec cat {} + >/dev/null; }
now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.3f}')"; }
settle() { sync; sleep "$SETTLE_SECONDS"; warm; }
drop() { rm -rf "$@"; sync; sleep "$DROP_SECONDS"; }

for r in $(seq 1 "$ROUNDS"); do
    R=$W/run-$r
    # Each timed run finds only the tree and its own copy in the page cache.
    drop "$W"/run-*
    mkdir -p "$R"
    if [ $((r % 2)) -eq 1 ]; then order="cp kv"; else order="kv cp"; fi
    for side in $order; do
        settle
        if [ "$side" = cp ]; then
            s=$(now); cp -r "$SRC" "$R/cp"; sync -f "$R/cp"; e=$(now)
            t_cp=$(elapsed "$s" "$e")
            drop "$R/cp"
        else
            # The destination is a folder the user chose: a run never makes it.
            mkdir -p "$R/kv"
            s=$(now); first=$("$BIN" --source "$SRC" --dest "$R/kv" --data "$R/data"); e=$(now)
            t_kv1=$(elapsed "$s" "$e")
            settle
            s=$(now); again=$("$BIN" --source "$SRC" --dest "$R/kv" --data "$R/data"); e=$(now)
            t_kv2=$(elapsed "$s" "$e")
            settle
            dd if=/dev/zero of="$R/dirty" bs=1M count="$DIRTY_MB" status=none
            s=$(now); dirty=$("$BIN" --source "$SRC" --dest "$R/kv" --data "$R/data"); e=$(now)
            t_kv3=$(elapsed "$s" "$e")
            drop "$R/dirty"
            drop "$R/kv"
        fi
    done
    cp -r "$SRC" "$R/rs"
    settle
    s=$(now); rsync -a --ignore-existing "$SRC/" "$R/rs/"; sync -f "$R/rs"; e=$(now)
    t_rs=$(elapsed "$s" "$e")

    echo "round $r ($order first):"
    echo "  cp -r + sync:                 ${t_cp} s"
    echo "  transfer_bench first run:     ${t_kv1} s  $first"
    echo "  rsync --ignore-existing+sync: ${t_rs} s"
    echo "  transfer_bench re-run:        ${t_kv2} s  $again"
    echo "  re-run, ${DIRTY_MB} MiB unwritten:  ${t_kv3} s  $dirty"
    python3 -c "print(f'  first run throughput vs cp -r: {$t_cp / $t_kv1:.2f}x (target >= 0.9 for photos, >= 0.5 for small files)'); print(f'  re-run speed vs rsync: {$t_rs / $t_kv2:.2f}x (target >= 2.5)')"
done
drop "$W"/run-*
