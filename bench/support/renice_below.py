#!/usr/bin/env python3
"""Gives every thread of every process below PID (not PID itself) the nice value NICE, and every
scheduling autogroup of those processes that is not PID's own the same nice value, again every
INTERVAL seconds for the threads and processes started since, until SIGTERM or SIGINT.

With autogroup scheduling (/proc/sys/kernel/sched_autogroup_enabled), the processors are shared
first between sessions and only then between the threads of a session: a browser that starts a
session of its own (Chromium does) competes with the whole service as an equal, whatever its
threads' nice values, so its session's nice value (/proc/<pid>/autogroup) is set too.

    renice_below.py PID NICE [INTERVAL_S]

For the dashboard benchmark: the service's browsers (the service is their subreaper) made to
yield the processors to the service's own threads and the listeners, to show how much of the
feed's delivery spread is the browsers' share of the processors.
"""
import os
import signal
import sys
import time


def parents():
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                data = f.read()
            out[int(entry)] = int(data[data.rindex(")") + 2:].split()[1])
        except (OSError, ValueError, IndexError):
            continue
    return out


def below(root, ppid):
    found = []
    for pid in ppid:
        p, hops = ppid.get(pid), 0
        while p is not None and p > 1 and hops < 64:
            if p == root:
                found.append(pid)
                break
            p, hops = ppid.get(p), hops + 1
    return found


def autogroup(pid):
    """The autogroup's name ("/autogroup-123"), or "" when there is none to read."""
    try:
        with open(f"/proc/{pid}/autogroup") as f:
            return f.read().split()[0]
    except (OSError, IndexError):
        return ""


def main():
    root, nice = int(sys.argv[1]), int(sys.argv[2])
    interval = float(sys.argv[3]) if len(sys.argv) > 3 else 0.5
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    changed = set()
    groups = set()
    own = autogroup(root)
    while not stop:
        for pid in below(root, parents()):
            group = autogroup(pid)
            if group and group != own and group not in groups:
                try:
                    with open(f"/proc/{pid}/autogroup", "w") as f:
                        f.write(str(nice))
                    groups.add(group)
                except OSError:
                    pass
            try:
                tids = [int(t) for t in os.listdir(f"/proc/{pid}/task")]
            except OSError:
                continue
            for tid in tids:
                try:
                    if os.getpriority(os.PRIO_PROCESS, tid) != nice:
                        os.setpriority(os.PRIO_PROCESS, tid, nice)
                        changed.add(tid)
                except OSError:
                    continue
        time.sleep(interval)
    print(f"threads below {root} set to nice {nice}: {len(changed)}; their sessions' autogroups "
          f"set to nice {nice}: {len(groups)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
