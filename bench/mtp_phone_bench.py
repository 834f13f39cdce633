#!/usr/bin/env python3
"""Transfers one generated camera roll twice through kestrovan-headless: from
the emulated MTP phone (the real libmtp over the replacement libusb) and from
the same tree as a local folder taken for a card, and prints the throughput
of each. Not a test: figures only.

  mtp_phone_bench.py BUILD_DIR WORKDIR [FILES] [MIN_BYTES] [MAX_BYTES] [ROUNDS]

Defaults: 1000 files of 0.25 to 4 MiB in DCIM/Camera, 3 rounds. The emulator
copies within the process, so the phone side measures the cost of libmtp, the
PTP framing, the portable-device layer and the backend, not a USB link.
"""
import json
import os
import random
import shutil
import subprocess
import sys
import time


def make_tree(src, n, lo, hi):
    marker = os.path.join(src, f".complete-{n}-{lo}-{hi}")
    if os.path.exists(marker):
        return
    shutil.rmtree(src, ignore_errors=True)
    rng = random.Random(42)
    d = os.path.join(src, "DCIM", "Camera")
    os.makedirs(d)
    for i in range(n):
        ext = "mp4" if i % 10 == 0 else "jpg"
        with open(os.path.join(d, f"IMG_20240115_{i:06d}.{ext}"), "wb") as f:
            f.write(rng.randbytes(rng.randint(lo, hi)))
    open(marker, "w").close()


class Driver:
    def __init__(self, build, work, args, env):
        self.p = subprocess.Popen([os.path.join(build, "kestrovan-headless"), "--no-poll", *args],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=open(os.path.join(work, "driver.stderr"), "ab"), env=env, text=True)
        self.next_id = 1

    def call(self, cmd, args=None):
        rid = self.next_id
        self.next_id += 1
        self.p.stdin.write(json.dumps({"id": rid, "cmd": cmd, "args": args or {}}) + "\n")
        self.p.stdin.flush()
        for line in self.p.stdout:
            msg = json.loads(line)
            if msg.get("id") == rid:
                if "err" in msg:
                    raise RuntimeError(f"{cmd}: {msg['err']}")
                return msg["ok"]
        raise RuntimeError(f"{cmd}: the driver ended")

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def run(build, work, src, side):
    data = os.path.join(work, f"data-{side}")
    dest = os.path.join(work, f"dest-{side}")
    run_dir = os.path.join(work, "run")
    for p in (data, dest):
        shutil.rmtree(p, ignore_errors=True)
    os.makedirs(dest)  # a transfer never makes its destination root
    os.makedirs(run_dir, mode=0o700, exist_ok=True)
    env = {"XDG_DATA_HOME": data, "XDG_RUNTIME_DIR": run_dir, "HOME": work, "PATH": "/usr/bin:/bin",
           "NO_COLOR": "1", "TZ": "UTC"}
    args = []
    if side == "phone":
        cfg = os.path.join(work, "phone.cfg")
        with open(cfg, "w") as f:
            f.write(f"device pixel\nstorage {src} Internal shared storage\n")
        env["LD_LIBRARY_PATH"] = os.path.join(build, "mtp-emulator")
        env["KV_MTP_EMULATOR"] = cfg
        # No card at all: an empty folder stands for the only volume.
        empty = os.path.join(work, "no-card")
        os.makedirs(empty, exist_ok=True)
        args = ["--volume", empty]
    else:
        args = ["--volume", src]
    d = Driver(build, work, args, env)
    devices = d.call("discover_devices")
    want = "mtp" if side == "phone" else "storage"
    ids = [x["id"] for x in devices if x["source"] == want]
    if not ids:
        raise RuntimeError(f"no {want} device in {devices}")
    start = time.monotonic()
    result = d.call("start_transfer", {"args": {"udid": ids[0], "destinationRoot": dest,
                                                 "destinationStyle": "flat"}})
    subprocess.run(["sync", "-f", dest], check=False)
    seconds = time.monotonic() - start
    d.close()
    shutil.rmtree(dest, ignore_errors=True)
    return seconds, result


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    build, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    lo = int(sys.argv[4]) if len(sys.argv) > 4 else 262144
    hi = int(sys.argv[5]) if len(sys.argv) > 5 else 4194304
    rounds = int(sys.argv[6]) if len(sys.argv) > 6 else 3
    os.makedirs(work, exist_ok=True)
    src = os.path.join(work, "src")
    make_tree(src, n, lo, hi)
    total = sum(os.path.getsize(os.path.join(src, "DCIM", "Camera", f))
                for f in os.listdir(os.path.join(src, "DCIM", "Camera")))
    print(f"tree: {n} files, {total} bytes")
    for f in os.listdir(os.path.join(src, "DCIM", "Camera")):  # page cache warm
        with open(os.path.join(src, "DCIM", "Camera", f), "rb") as fh:
            while fh.read(1 << 20):
                pass
    for r in range(1, rounds + 1):
        order = ["phone", "folder"] if r % 2 else ["folder", "phone"]
        figures = {}
        for side in order:
            seconds, result = run(build, work, src, side)
            if result["completed"] != n:
                raise RuntimeError(f"{side}: {result}")
            figures[side] = seconds
        mbs = {k: total / v / 1e6 for k, v in figures.items()}
        print(f"round {r}: phone {figures['phone']:.2f} s ({mbs['phone']:.0f} MB/s), "
              f"local folder {figures['folder']:.2f} s ({mbs['folder']:.0f} MB/s), "
              f"phone/folder throughput {mbs['phone'] / mbs['folder']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
