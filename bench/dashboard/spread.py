#!/usr/bin/env python3
"""Merges the arrival stamps of listeners split over several ws_listeners processes.

    spread.py [--sent FILE] [--listeners N] STAMPS...

Each STAMPS file holds one process's arrivals ("<listener> <k> <ns> <hash> <bytes>", the clock
being steady_clock, the same in every process on Linux). For every message index k received by
all N listeners (default: every listener seen), prints the time from the first listener receiving
it to the last one, over all processes together, and also within each process alone. With --sent
(feed_bench's "sent <k> <handed-in ns> <queued ns>" lines) it adds, per message, the time from the
delta being handed to the result service to the first and to the last arrival.
"""
import argparse
import statistics
import sys
from collections import defaultdict


def quantile(values, q):
    v = sorted(values)
    if not v:
        return 0.0
    i = min(len(v) - 1, int(q * (len(v) - 1) + 0.5))
    return v[i]


def summary(values):
    return (f"median {quantile(values, 0.5):.1f}, p90 {quantile(values, 0.9):.1f}, "
            f"max {quantile(values, 1.0):.1f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sent")
    ap.add_argument("--listeners", type=int, default=0)
    ap.add_argument("stamps", nargs="+")
    args = ap.parse_args()

    # k -> list of (ns, hash, process)
    arrivals = defaultdict(list)
    listeners = 0
    sizes = []
    for proc, name in enumerate(args.stamps):
        seen = set()
        with open(name) as f:
            for line in f:
                parts = line.split()
                if len(parts) != 5:
                    continue
                listener, k, ns, h, size = parts
                seen.add(listener)
                arrivals[int(k)].append((int(ns), h, proc))
                sizes.append(int(size))
        listeners += len(seen)
    expected = args.listeners or listeners
    sent = {}
    if args.sent:
        with open(args.sent) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 4 and parts[0] == "sent":
                    sent[int(parts[1])] = (int(parts[2]), int(parts[3]))

    spreads, per_proc, first_lat, last_lat, queue = [], defaultdict(list), [], [], []
    incomplete = mismatched = 0
    for k in sorted(arrivals):
        got = arrivals[k]
        if len({h for _, h, _ in got}) > 1:
            mismatched += 1
        if len(got) < expected:
            incomplete += 1
            continue
        stamps = [ns for ns, _, _ in got]
        first, last = min(stamps), max(stamps)
        spreads.append((last - first) / 1e6)
        by_proc = defaultdict(list)
        for ns, _, proc in got:
            by_proc[proc].append(ns)
        for proc, v in by_proc.items():
            per_proc[proc].append((max(v) - min(v)) / 1e6)
        if k in sent:
            handed, queued = sent[k]
            first_lat.append((first - handed) / 1e6)
            last_lat.append((last - handed) / 1e6)
            queue.append((queued - handed) / 1e6)

    print(f"listeners {listeners} in {len(args.stamps)} processes (expected {expected}); "
          f"messages seen {len(arrivals)} (largest {max(sizes, default=0)} bytes), received by "
          f"every listener {len(spreads)}, by fewer {incomplete}; differing texts at one index "
          f"{mismatched}")
    if not spreads:
        return 1
    over = sum(1 for s in spreads if s > 50)
    print(f"first to last listener, all processes, ms: {summary(spreads)}; over 50 ms: "
          f"{over} of {len(spreads)}")
    for proc in sorted(per_proc):
        print(f"  within process {proc} alone, ms: {summary(per_proc[proc])}")
    if first_lat:
        print(f"handed in to first arrival, ms: {summary(first_lat)}")
        print(f"handed in to last arrival, ms: {summary(last_lat)}")
        print(f"handed in to queued on every listener (broadcast worker), ms: {summary(queue)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
