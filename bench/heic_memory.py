#!/usr/bin/env python3
"""Peak memory of kestrovan-headless converting hostile HEIC files from a card.

  heic_memory.py BUILD_DIR WORKDIR [rows|card] [FILE...]

BUILD_DIR holds kestrovan-headless and bench/heic_fixtures (the fixtures may
come from another build: set HEIC_FIXTURES to the program). Each row's card
holds one file written by heic_fixtures, a sound HEIC and a JPEG; "card" puts
every file heic_fixtures writes (refused, stopped by the converter process's
limit, and sound alike) and five more
copies of hostile ones on one card. The transfer runs with conversion on,
one at a time, each bounded by a virtual memory limit (KV_BENCH_VMEM_KIB,
default 12 GiB) and a time limit (KV_BENCH_SECONDS, default 240). The peak is
of the whole process tree: the program and its converter processes, their
resident sets summed, sampled from /proc every few milliseconds
(KV_BENCH_SAMPLE_MS, default 3); a per-process maximum would miss what
several converter processes hold at once. Prints one line per run: the peak,
the most processes seen at once, the seconds, and what the transfer
answered. Not a test: figures only.
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import threading
import time

VMEM_KIB = int(os.environ.get("KV_BENCH_VMEM_KIB", str(12 * 1024 * 1024)))
SECONDS = float(os.environ.get("KV_BENCH_SECONDS", "240"))
SAMPLE_S = float(os.environ.get("KV_BENCH_SAMPLE_MS", "3")) / 1000
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024


def tree_rss_kib(root):
    """The summed resident set of `root` and every process below it, and how many there are."""
    total, count, stack, seen = 0, 0, [root], set()
    while stack:
        pid = stack.pop()
        if pid in seen:
            continue
        seen.add(pid)
        try:
            with open(f"/proc/{pid}/statm") as f:
                total += int(f.read().split()[1]) * PAGE_KIB
            count += 1
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/children") as f:
                    stack.extend(int(c) for c in f.read().split())
        except (OSError, ValueError, IndexError):
            continue  # it ended between two reads
    return total, count


class TreeSampler(threading.Thread):
    def __init__(self, root):
        super().__init__(daemon=True)
        self.root, self.peak_kib, self.most_processes = root, 0, 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            kib, count = tree_rss_kib(self.root)
            self.peak_kib = max(self.peak_kib, kib)
            self.most_processes = max(self.most_processes, count)
            time.sleep(SAMPLE_S)


def limit():
    resource.setrlimit(resource.RLIMIT_AS, (VMEM_KIB * 1024, VMEM_KIB * 1024))


def transfer(build, work, card):
    data = os.path.join(work, "data")
    dest = os.path.join(work, "dest")
    run_dir = os.path.join(work, "run")
    for p in (data, dest):
        shutil.rmtree(p, ignore_errors=True)
    os.makedirs(run_dir, mode=0o700, exist_ok=True)
    os.makedirs(dest)
    env = {"XDG_DATA_HOME": data, "XDG_RUNTIME_DIR": run_dir, "HOME": work, "PATH": "/usr/bin:/bin",
           "NO_COLOR": "1", "TZ": "UTC"}
    p = subprocess.Popen([os.path.join(build, "kestrovan-headless"), "--no-poll", "--volume", card],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=open(os.path.join(work, "driver.stderr"), "ab"), env=env, text=True,
                         preexec_fn=limit)
    sampler = TreeSampler(p.pid)
    sampler.start()
    ids = iter(range(1, 1000))
    watchdog = threading.Timer(SECONDS, p.kill)
    watchdog.start()

    def call(cmd, args=None):
        rid = next(ids)
        p.stdin.write(json.dumps({"id": rid, "cmd": cmd, "args": args or {}}) + "\n")
        p.stdin.flush()
        for line in p.stdout:
            msg = json.loads(line)
            if msg.get("id") == rid:
                if "err" in msg:
                    return {"err": msg["err"]}
                return msg["ok"]
        return {"err": "the driver ended"}

    start = time.monotonic()
    result = None
    try:
        devices = call("discover_devices")
        sid = [d["id"] for d in devices if d["source"] == "storage"][0]
        result = call("start_transfer", {"args": {"udid": sid, "destinationRoot": dest,
                                                   "destinationStyle": "flat",
                                                   "convertHeicToJpeg": True}})
    finally:
        seconds = time.monotonic() - start
        watchdog.cancel()
        try:
            p.stdin.close()
        except OSError:
            pass
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        sampler.done.set()
        sampler.join()
    peak_kib = sampler.peak_kib
    placed = sorted(os.path.relpath(os.path.join(d, f), dest)
                    for d, _, names in os.walk(dest) for f in names)
    shutil.rmtree(dest, ignore_errors=True)
    return peak_kib, sampler.most_processes, seconds, result, placed


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    build, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    mode = sys.argv[3] if len(sys.argv) > 3 else "rows"
    only = set(sys.argv[4:])
    fixtures = os.environ.get("HEIC_FIXTURES", os.path.join(build, "bench", "heic_fixtures"))
    files = os.path.join(work, "files")
    shutil.rmtree(files, ignore_errors=True)
    listing = subprocess.run([fixtures, files], check=True, capture_output=True, text=True).stdout
    rows = [line.split("\t") for line in listing.splitlines()]
    # The sound companions of every card: a HEIC photo and a JPEG.
    sound = os.path.join(work, "sound")
    shutil.rmtree(sound, ignore_errors=True)
    os.makedirs(sound)
    shutil.copy(os.path.join(files, "OK_10BIT.HEIC"), os.path.join(sound, "SOUND.HEIC"))
    subprocess.run(["heif-convert", "-q", "90", os.path.join(sound, "SOUND.HEIC"),
                    os.path.join(sound, "SOUND_REF.JPG")], check=True, capture_output=True)
    cards = []
    if mode == "rows":
        for name, kind, what in rows:
            if only and name not in only:
                continue
            card = os.path.join(work, "card-" + name)
            shutil.rmtree(card, ignore_errors=True)
            os.makedirs(os.path.join(card, "DCIM"))
            shutil.copy(os.path.join(files, name), os.path.join(card, "DCIM", name))
            for f in os.listdir(sound):
                shutil.copy(os.path.join(sound, f), os.path.join(card, "DCIM", f))
            cards.append((name, what, card))
    else:
        card = os.path.join(work, "card-all")
        shutil.rmtree(card, ignore_errors=True)
        os.makedirs(os.path.join(card, "DCIM"))
        for name, kind, what in rows:
            shutil.copy(os.path.join(files, name), os.path.join(card, "DCIM", name))
        hostile = [r[0] for r in rows if r[1] in ("refused", "limit")]
        for i, name in enumerate(hostile[-5:]):
            shutil.copy(os.path.join(files, name), os.path.join(card, "DCIM", f"COPY{i}_{name}"))
        for f in os.listdir(sound):
            shutil.copy(os.path.join(sound, f), os.path.join(card, "DCIM", f))
        cards.append(("card", f"{len(os.listdir(os.path.join(card, 'DCIM')))} files", card))
    for name, what, card in cards:
        peak_kib, processes, seconds, result, placed = transfer(build, work, card)
        failed = result.get("failed") if isinstance(result, dict) else None
        summary = {k: result.get(k) for k in ("completed", "err") if isinstance(result, dict) and k in result}
        print(json.dumps({"file": name, "what": what, "peak_mib": round(peak_kib / 1024),
                          "processes": processes, "seconds": round(seconds, 1), "answer": summary,
                          "failed": failed, "placed": placed}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
