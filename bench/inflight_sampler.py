#!/usr/bin/env python3
"""How many processes of one program run under another, sampled on a clock.

    inflight_sampler.py ROOT_PID NAME START INTERVAL OUT

Every INTERVAL seconds from START (a `date +%s.%N` reading taken just before
ROOT_PID was started), until ROOT_PID has gone, counts the processes below
ROOT_PID (children, their children, ...) whose program is NAME, and writes
"SECONDS COUNT" lines to OUT when done. Only ROOT_PID's own descendants are
counted: other work on the computer may run the same program (a test suite's
conversions) and must not show in the figure. The kernel keeps 15 characters
of a process's name, so NAME is compared on those. Not a test.
"""
import os
import sys
import time


def table():
    """Each process's parent and name, read from /proc."""
    parent, name = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read().decode("utf-8", "replace")
        except OSError:
            continue  # gone since the listing
        # "pid (comm) state ppid ...": the name may hold spaces and brackets.
        open_at, close_at = stat.index("("), stat.rindex(")")
        pid = int(entry)
        name[pid] = stat[open_at + 1:close_at]
        parent[pid] = int(stat[close_at + 2:].split()[1])
    return parent, name


def count_below(root, wanted):
    parent, name = table()
    children = {}
    for pid, ppid in parent.items():
        children.setdefault(ppid, []).append(pid)
    count, todo = 0, list(children.get(root, []))
    while todo:
        pid = todo.pop()
        if name.get(pid) == wanted:
            count += 1
        todo.extend(children.get(pid, []))
    return count


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            state = f.read().decode("utf-8", "replace")
    except OSError:
        return False
    return state[state.rindex(")") + 2] != "Z"


def main():
    root, wanted = int(sys.argv[1]), sys.argv[2][:15]
    start, interval, out = float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
    samples = []
    k = 1
    while alive(root):
        # On the clock from START, not after each sample: a slow scan does
        # not shift the later samples.
        delay = start + k * interval - time.time()
        if delay > 0:
            time.sleep(delay)
        if not alive(root):
            break
        samples.append((time.time() - start, count_below(root, wanted)))
        k += 1
    with open(out, "w") as f:
        for seconds, count in samples:
            f.write(f"{seconds:.2f} {count}\n")


if __name__ == "__main__":
    main()
