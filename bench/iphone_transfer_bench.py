#!/usr/bin/env python3
"""A whole transfer from the emulated iPhone through Debian's libimobiledevice,
set against the same tree read as a local folder, so that the Apple path's
own overhead (usbmux, lockdown and TLS per file, AFC packets, the emulator)
is known. Not a test.

    iphone_transfer_bench.py BUILD_DIR WORKDIR [FILES] [BIG_FILES] [BIG_MB]

Defaults: 1000 files, 4 of them of 120 MB; a quarter of the rest are HEIC
pictures made by libheif's heif-enc, the others 0.5-4 MiB JPEG-named files
and a few short MOVs, in DCIM/1NNAPPLE folders of 200 each. Four transfers
are timed, each into an empty destination with a fresh catalogue, until the
answer (the headless driver syncs nothing, so `sync` is added to each):
  iphone  kestrovan-headless start_transfer from the emulated phone
  iphone-plain  the same with the phone's lockdown session left without TLS
          (no real phone does this: it shows what the per-file session costs)
  folder  transfer_bench --source TREE (the volume backend over the same files)
  cp      cp -r TREE/DCIM DEST
and the re-run over the phone's complete copy. One JSON line each.
"""

import json
import os
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "emulators", "iphone"))
from harness import Emulator  # noqa: E402

UDID = "00008110-000B1E2C3D4E5F60"


def make_tree(root, files, big, big_mb):
    marker = os.path.join(root, ".complete-%d-%d-%d" % (files, big, big_mb))
    if os.path.exists(marker):
        return
    shutil.rmtree(root, ignore_errors=True)
    rng = random.Random(34)
    heic = os.path.join(root, "sample.heic")
    os.makedirs(root)
    # One 1024x768 picture through heif-enc; its copies stand for the HEICs.
    y4m = os.path.join(root, "sample.y4m")
    w, h = 1024, 768
    with open(y4m, "wb") as f:
        f.write(b"YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\nFRAME\n" % (w, h))
        f.write(bytes((x * 7 + y * 3) & 0xFF for y in range(h) for x in range(w)))
        f.write(bytes([128]) * (w * h // 2))
    subprocess.run(["heif-enc", "-q", "80", "-o", heic, y4m], check=True,
                   stdout=subprocess.DEVNULL)
    heic_bytes = open(heic, "rb").read()
    for i in range(files):
        d = os.path.join(root, "DCIM", "%dAPPLE" % (100 + i // 200))
        os.makedirs(d, exist_ok=True)
        if i < big:
            name, size = "IMG_%04d.MOV" % i, big_mb * 1000 * 1000 + i
            with open(os.path.join(d, name), "wb") as f:
                for _ in range(size // (1 << 20)):
                    f.write(rng.randbytes(1 << 20))
                f.write(rng.randbytes(size % (1 << 20)))
            continue
        if i % 4 == 0:
            with open(os.path.join(d, "IMG_%04d.HEIC" % i), "wb") as f:
                f.write(heic_bytes)
            continue
        ext = "MOV" if i % 50 == 1 else "JPG"
        with open(os.path.join(d, "IMG_%04d.%s" % (i, ext)), "wb") as f:
            f.write(rng.randbytes(rng.randint(512 * 1024, 4 * 1024 * 1024)))
    os.unlink(y4m)
    os.unlink(heic)
    open(marker, "w").close()


def tree_size(root):
    total, count = 0, 0
    for folder, _, names in os.walk(os.path.join(root, "DCIM")):
        for n in names:
            total += os.path.getsize(os.path.join(folder, n))
            count += 1
    return count, total


def warm(root):
    for folder, _, names in os.walk(root):
        for n in names:
            with open(os.path.join(folder, n), "rb") as f:
                while f.read(1 << 22):
                    pass


def figures(name, files, nbytes, seconds, extra=None):
    out = {"run": name, "files": files, "bytes": nbytes, "seconds": round(seconds, 3),
           "mb_per_s": round(nbytes / 1e6 / seconds, 1) if seconds else 0,
           "files_per_s": round(files / seconds, 1) if seconds else 0}
    out.update(extra or {})
    print(json.dumps(out), flush=True)
    return out


def headless_transfer(build, work, emulator, dest, data):
    env = dict(emulator.env, XDG_DATA_HOME=data, HOME=data, XDG_RUNTIME_DIR=data, NO_COLOR="1")
    os.makedirs(data, exist_ok=True)
    os.chmod(data, 0o700)
    child = subprocess.Popen([os.path.join(build, "kestrovan-headless"), "--no-poll"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=open(os.path.join(work, "headless.stderr"), "ab"), env=env)

    def ask(i, cmd, args):
        child.stdin.write((json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n").encode())
        child.stdin.flush()
        for line in child.stdout:
            msg = json.loads(line)
            if msg.get("id") == i:
                return msg

    ask(1, "discover_devices", {})
    start = time.monotonic()
    answer = ask(2, "start_transfer", {"args": {"udid": UDID, "destinationRoot": dest,
                                                "destinationStyle": "flat"}})
    subprocess.run(["sync", "-f", dest], check=False)
    seconds = time.monotonic() - start
    child.stdin.close()
    child.wait()
    if "ok" not in answer:
        raise RuntimeError("transfer failed: %s" % answer)
    return answer["ok"], seconds


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    build, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    files = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    big = int(sys.argv[4]) if len(sys.argv) > 4 else 4
    big_mb = int(sys.argv[5]) if len(sys.argv) > 5 else 120
    tree = os.path.join(work, "phone")
    make_tree(tree, files, big, big_mb)
    count, nbytes = tree_size(tree)
    print(json.dumps({"tree": tree, "files": count, "bytes": nbytes}), flush=True)

    emu_dir = os.path.join(work, "emulator")
    shutil.rmtree(emu_dir, ignore_errors=True)
    os.makedirs(emu_dir)
    with Emulator(emu_dir, [{"udid": UDID, "name": "Bench iPhone", "root": tree,
                             "trusted": True}], keys=os.path.join(build, "emulator-keys")) as emu:
        for run in ("iphone", "iphone-rerun"):
            dest = os.path.join(work, "dest-iphone")
            data = os.path.join(work, "data-iphone")
            if run == "iphone":
                shutil.rmtree(dest, ignore_errors=True)
                shutil.rmtree(data, ignore_errors=True)
            warm(tree)
            result, seconds = headless_transfer(build, work, emu, dest, data)
            figures(run, result["completed"] + result["skipped"], result["bytesTransferred"],
                    seconds, {"completed": result["completed"], "skipped": result["skipped"],
                              "failed": len(result["failed"])})

    with Emulator(emu_dir, [{"udid": UDID, "name": "Bench iPhone", "root": tree,
                             "trusted": True, "tls": False}],
                  keys=os.path.join(build, "emulator-keys")) as emu:
        dest = os.path.join(work, "dest-iphone-plain")
        data = os.path.join(work, "data-iphone-plain")
        shutil.rmtree(dest, ignore_errors=True)
        shutil.rmtree(data, ignore_errors=True)
        warm(tree)
        result, seconds = headless_transfer(build, work, emu, dest, data)
        figures("iphone-plain", result["completed"], result["bytesTransferred"], seconds)
        shutil.rmtree(dest, ignore_errors=True)

    dest, data = os.path.join(work, "dest-folder"), os.path.join(work, "data-folder")
    shutil.rmtree(dest, ignore_errors=True)
    shutil.rmtree(data, ignore_errors=True)
    warm(tree)
    start = time.monotonic()
    line = subprocess.run([os.path.join(build, "bench", "transfer_bench"), "--source", tree,
                           "--dest", dest, "--data", data], check=True, capture_output=True,
                          text=True).stdout
    seconds = time.monotonic() - start
    folder = json.loads(line)
    figures("folder", folder["copied"], folder["bytes"], seconds)

    dest = os.path.join(work, "dest-cp")
    shutil.rmtree(dest, ignore_errors=True)
    warm(tree)
    start = time.monotonic()
    subprocess.run(["cp", "-r", os.path.join(tree, "DCIM"), dest], check=True)
    subprocess.run(["sync", "-f", dest], check=False)
    figures("cp", count, nbytes, time.monotonic() - start)
    for d in ("dest-iphone", "dest-folder", "dest-cp"):
        shutil.rmtree(os.path.join(work, d), ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
