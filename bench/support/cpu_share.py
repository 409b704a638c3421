#!/usr/bin/env python3
"""Who had the processors while something ran: samples /proc until SIGTERM or SIGINT, then
prints the CPU time each group of processes used and its share of the machine's processors.

    cpu_share.py SERVICE_PID [CLIENT_COMM] [INTERVAL_S]

Prints "sampling" once the first sample is taken (start what is measured after it).

Groups: the service process (and, separately, its threads by name), the processes below it (its
browsers: the service is their subreaper), the processes named CLIENT_COMM (default
ws_listeners), and everything else on the machine. A process that starts and ends between two
samples is missed; one that starts after the first sample counts from its start.

For the service's threads and the clients' it also prints the scheduler's own account
(/proc/<pid>/task/<tid>/schedstat): the time they ran and the time they were ready to run but
waited for a processor.
"""
import os
import signal
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")
CPUS = os.cpu_count() or 1


def stat_fields(path):
    with open(path) as f:
        data = f.read()
    # The name may hold spaces: it ends at the last ')'.
    close = data.rindex(")")
    name = data[data.index("(") + 1:close]
    rest = data[close + 2:].split()
    # rest[0] is field 3 (state); ppid field 4, utime 14, stime 15, starttime 22.
    return name, int(rest[1]), int(rest[11]) + int(rest[12]), int(rest[19])


def schedstat(pid):
    """tid -> (name, ns run, ns waited runnable) of every thread of pid."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                run, wait, _ = (int(x) for x in f.read().split())
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except (OSError, ValueError):
            continue
        out[(pid, int(tid))] = (name, run, wait)
    return out


def snapshot(service):
    procs = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            procs[int(entry)] = stat_fields(f"/proc/{entry}/stat")
        except (OSError, ValueError):
            continue
    threads = {}
    try:
        for tid in os.listdir(f"/proc/{service}/task"):
            try:
                name, _, ticks, _ = stat_fields(f"/proc/{service}/task/{tid}/stat")
                threads[int(tid)] = (name, ticks)
            except (OSError, ValueError):
                continue
    except OSError:
        pass
    with open("/proc/stat") as f:
        cpu = [int(x) for x in f.readline().split()[1:]]
    idle = cpu[3] + cpu[4]
    return procs, threads, sum(cpu) - idle, sum(cpu)


def group_of(pid, procs, service, client):
    if pid == service:
        return "service"
    name = procs[pid][0]
    if name == client:
        return "listeners"
    seen = 0
    p = procs[pid][1]
    while p > 1 and p in procs and seen < 64:
        if p == service:
            return "browsers"
        p = procs[p][1]
        seen += 1
    return "other"


def main():
    service = int(sys.argv[1])
    client = sys.argv[2] if len(sys.argv) > 2 else "ws_listeners"
    interval = float(sys.argv[3]) if len(sys.argv) > 3 else 0.5
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))

    with open("/proc/uptime") as f:
        start_ticks = float(f.read().split()[0]) * TICK
    used = {"service": 0, "browsers": 0, "listeners": 0, "other": 0}
    by_thread = {}
    prev_procs, prev_threads, first_busy, _ = snapshot(service)
    last_busy = first_busy

    def sched_of_interest(procs):
        out = schedstat(service)
        for pid, (name, *_rest) in procs.items():
            if name == client:
                out.update(schedstat(pid))
        return out

    prev_sched = sched_of_interest(prev_procs)
    # The caller may start what is measured now.
    print("sampling", flush=True)
    sched = {}  # name ("service <thread>" or the client) -> [ns run, ns waited]
    t0 = time.monotonic()
    while not stop:
        time.sleep(interval)
        procs, threads, busy, _ = snapshot(service)
        for pid, (name, ppid, ticks, started) in procs.items():
            before = prev_procs.get(pid)
            if before is not None and before[3] == started:
                delta = ticks - before[2]
            elif started >= start_ticks:
                delta = ticks
            else:
                continue
            used[group_of(pid, procs, service, client)] += max(0, delta)
        for tid, (name, ticks) in threads.items():
            before = prev_threads.get(tid)
            delta = ticks - before[1] if before else ticks
            by_thread[name] = by_thread.get(name, 0) + max(0, delta)
        now_sched = sched_of_interest(procs)
        for key, (name, run, wait) in now_sched.items():
            before = prev_sched.get(key)
            d_run, d_wait = (run - before[1], wait - before[2]) if before else (run, wait)
            label = client if key[0] != service else f"service {name}"
            acc = sched.setdefault(label, [0, 0])
            acc[0] += max(0, d_run)
            acc[1] += max(0, d_wait)
        prev_sched = now_sched
        prev_procs, prev_threads, last_busy = procs, threads, busy
    wall = time.monotonic() - t0
    capacity = wall * CPUS
    machine_busy = (last_busy - first_busy) / TICK
    print(f"cpu over {wall:.1f} s on {CPUS} processors ({capacity:.1f} processor-seconds); "
          f"busy {machine_busy:.1f} s ({100 * machine_busy / capacity:.0f} %)")
    for group in ("service", "browsers", "listeners", "other"):
        secs = used[group] / TICK
        print(f"  {group:<10} {secs:7.2f} s  {100 * secs / capacity:5.1f} % of the processors")
    top = sorted(by_thread.items(), key=lambda kv: -kv[1])[:8]
    print("  service threads: " + ", ".join(f"{n} {t / TICK:.2f} s" for n, t in top if t > 0))
    print("  ran / waited ready for a processor (scheduler's account):")
    for label, (run, wait) in sorted(sched.items(), key=lambda kv: -kv[1][0])[:8]:
        if run == 0:
            continue
        print(f"    {label:<28} ran {run / 1e9:6.2f} s, waited {wait / 1e9:6.2f} s "
              f"({wait / run:.1f} s waited per s run)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
