#!/usr/bin/env bash
# The live feed alone: feed_bench serves /task_progress from the service's dashboard code and
# broadcasts MESSAGES progress messages (one every INTERVAL ms, the charts of RUNS current runs),
# LISTENERS listeners split over CLIENTS ws_listeners processes receive them, and spread.py
# merges their arrival stamps: per message, first listener to last over all processes.
#
#   bench/dashboard/feed.sh [build dir]   (default build-rel; needs feed_bench and ws_listeners,
#                                          i.e. a -DTRAWLMATE_BENCH=ON build)
#   LISTENERS=1000 CLIENTS=4 MESSAGES=100 INTERVAL=200 RUNS=21
# No browser and no fixed port: it runs anywhere loopback is up.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/support/await_line.sh

BUILD=$(realpath "${1:-build-rel}")
FEED=$BUILD/bench/dashboard/feed_bench
WS=$BUILD/bench/dashboard/ws_listeners
LISTENERS=${LISTENERS:-1000}
CLIENTS=${CLIENTS:-4}
MESSAGES=${MESSAGES:-100}
INTERVAL=${INTERVAL:-200}
RUNS=${RUNS:-21}
for b in "$FEED" "$WS"; do [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }; done
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d -t trawlmate-feed-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
load() { cut -d' ' -f1-3 /proc/loadavg; }

"$FEED" "$LISTENERS" "$MESSAGES" "$INTERVAL" "$RUNS" "$work/sent.txt" >"$work/feed.txt" 2>&1 &
feed_pid=$!
pids+=("$feed_pid")
await_line "$work/feed.txt" '^listening' "$feed_pid" 600
port=$(awk '/^listening/ {print $2}' "$work/feed.txt")
[ -n "$port" ] || { cat "$work/feed.txt" >&2; exit 1; }

echo "feed alone: $LISTENERS listeners in $CLIENTS client processes, $MESSAGES messages every" \
  "$INTERVAL ms, $RUNS current runs; load average $(load)"
# Who has the processors from the clients' start to their end.
python3 bench/support/cpu_share.py "$feed_pid" ws_listeners >"$work/cpu.txt" 2>&1 &
cpu_pid=$!
pids+=("$cpu_pid")
for _ in $(seq 600); do grep -q '^sampling' "$work/cpu.txt" && break; sleep 0.1; done
clients=()
for c in $(seq "$CLIENTS"); do
  # The first processes take one listener more when the count does not divide.
  n=$((LISTENERS / CLIENTS + (c <= LISTENERS % CLIENTS ? 1 : 0)))
  "$WS" "$port" /task_progress "$n" 600 stamps "$work/stamps.$c" "$MESSAGES" >"$work/ws.$c" 2>&1 &
  clients+=($!)
  pids+=($!)
done
for p in "${clients[@]}"; do wait "$p" || true; done
kill -TERM "$cpu_pid"
wait "$cpu_pid" || true
wait "$feed_pid" || { cat "$work/feed.txt" >&2; exit 1; }
echo "load average at the end: $(load)"
grep -v '^listening' "$work/feed.txt"
grep -v '^sampling' "$work/cpu.txt"
for c in $(seq "$CLIENTS"); do sed "s/^/  client $c: /" "$work/ws.$c"; done
stamps=()
for c in $(seq "$CLIENTS"); do stamps+=("$work/stamps.$c"); done
python3 bench/dashboard/spread.py --sent "$work/sent.txt" --listeners "$LISTENERS" "${stamps[@]}"
