#!/usr/bin/env bash
# The API and dashboard benchmark, in one run of the service:
#  1. GET /hello and GET /dash_current (with RUNS runs current) against nginx serving the same
#     bytes as static files (the /hello body, a snapshot), all on loopback, wrk -t2 -c64, the
#     order of the rounds alternating;
#  2. IDLE idle WebSocket listeners on /task_progress: the service's added resident memory and
#     threads; then LISTENERS listeners (split over CLIENTS processes) and a run of the demo film
#     list that broadcasts its progress, how far apart the listeners received each progress
#     message (first listener to last, the processes' stamps merged), and who had the processors
#     meanwhile;
#  3. STALLED listeners on /task_progress that never read: the same run's time with and without
#     them, ROUNDS pairs in alternating order, and whether the service dropped them.
#
# The current runs are real runs of a one-page definition (task 53, whose biz id is its address)
# against a local server that accepts and never answers, so each holds one browser tab waiting
# for its page. The broadcasting run crawls the demo site (port 18088), so run this where that
# port is free, e.g.:
#   unshare -n bash -c 'ip link set lo up; bench/dashboard/run.sh build-rel'
# (not -r: nginx, started as root, hands its temporary folder to its worker user)
#
#   bench/dashboard/run.sh [build dir]   (default build-rel; needs trawlmate, trawlmate_demo_site
#                                         and ws_listeners, i.e. a -DTRAWLMATE_BENCH=ON build)
#   DURATION=10s ROUNDS=2 RUNS=20 IDLE=10000 LISTENERS=1000 CLIENTS=4 (processes the listeners
#   are split over) PAGES=2 (pages of the broadcasting run) STALLED=3; HTTP=0, FEED=0, STALL=0
#   skip the first, second or third part; BROWSER_NICE=N (an experiment, off by default) gives the
#   service's browsers nice N during the listener part, so that they yield the processors to the
#   service's threads and the listeners
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=$(realpath "${1:-build-rel}")
BIN=$BUILD/src/trawlmate
SITE=$BUILD/demo_site/trawlmate_demo_site
WS=$BUILD/bench/dashboard/ws_listeners
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-2}
RUNS=${RUNS:-20}
LISTENERS=${LISTENERS:-1000}
CLIENTS=${CLIENTS:-4}
BROWSER_NICE=${BROWSER_NICE:-}
PAGES=${PAGES:-2}
IDLE=${IDLE:-10000}
STALLED=${STALLED:-3}
HTTP=${HTTP:-1}
FEED=${FEED:-1}
STALL=${STALL:-1}
for b in "$BIN" "$SITE" "$WS"; do [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }; done
command -v wrk >/dev/null || { echo "wrk is missing (see bench/README.md)" >&2; exit 1; }
. bench/support/nginx.sh
. bench/support/await_line.sh
# A thousand sockets and the threads that serve them.
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/trawlmate-bench-XXXXXX)
# nginx's workers run as another user and read the static files from here.
chmod 755 "$work"
pids=()
svc_pid=""
cleanup() {
  # A stopped service ends its browsers itself.
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$svc_pid" ] && wait "$svc_pid" 2>/dev/null || true
  stop_static_nginx "$work"
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

SVC_PORT=$(free_port)
STATS_PORT=$(free_port)
NGINX_PORT=$(free_port)
HANG_PORT=$(free_port)
SVC=http://127.0.0.1:$SVC_PORT
load() { cut -d' ' -f1-3 /proc/loadavg; }
rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$svc_pid/status"; }
threads() { awk '/Threads/ {print $2}' "/proc/$svc_pid/status"; }
# Open /task_progress connections by the service's own metric.
progress_listeners() {
  curl -fs "http://127.0.0.1:$STATS_PORT/metrics" |
    awk '/^trawlmate_websocket_listeners\{stream="progress"\}/ {print $2 + 0}'
}
wait_listeners() {
  for _ in $(seq 600); do [ "$(progress_listeners)" = "$1" ] && return 0; sleep 0.1; done
  echo "listeners did not reach $1 (at $(progress_listeners))" >&2
  return 1
}
finished_count() { curl -fs "$SVC/dash_finish" | json 'len(d.get("tasks") or [])'; }
# Runs the demo film list (PAGES pages) and waits for it to finish; prints its seconds.
film_run() {
  local before msg t0
  before=$(finished_count)
  # A new run of the same pages needs a new second in its tag.
  sleep 1.1
  msg=$(curl -fsG "$SVC/async_page_task" --data-urlencode task_id=21 --data-urlencode page_start=1 \
    --data-urlencode "limit=$PAGES" | json 'd["msg"]')
  [ "$msg" = "任务已提交" ] || { echo "run refused: $msg" >&2; return 1; }
  t0=$(date +%s.%N)
  for _ in $(seq 6000); do
    [ "$(finished_count)" -gt "$before" ] && break
    sleep 0.1
  done
  python3 -c "import time; print(round(time.time() - $t0, 2))"
}
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

# --- the demo site, the silent server, the service ----------------------------------------------
"$SITE" >"$work/site.log" 2>&1 &
pids+=($!)
# Accepts every connection and never answers; counts the distinct paths asked for.
python3 - "$HANG_PORT" "$work/hang.count" >"$work/hang.log" 2>&1 <<'PY' &
import asyncio, sys
port, count_file = int(sys.argv[1]), sys.argv[2]
paths = set()
async def hold(reader, writer):
    try:
        line = await reader.readline()
        if line:
            paths.add(line.split()[1] if len(line.split()) > 1 else line)
            open(count_file, "w").write(str(len(paths)))
        while await reader.read(65536):
            pass
    finally:
        writer.close()
async def main():
    server = await asyncio.start_server(hold, "127.0.0.1", port)
    async with server:
        await server.serve_forever()
asyncio.run(main())
PY
pids+=($!)
# The finished-run archive and the workbook folder (the service creates neither).
mkdir -p "$work/svc/temp" "$work/svc/excel"
# The waiting runs each hold a browser until their tab's limit; the ceiling on browsers is raised
# so that the broadcasting run does not queue behind them.
(cd "$work/svc" && exec env TRAWLMATE_ENV=test TRAWLMATE_PORT="$SVC_PORT" \
  TRAWLMATE_STATS_PORT="$STATS_PORT" TRAWLMATE_MAX_BROWSERS=64 "$BIN" docker >out.txt 2>err.txt) &
svc_pid=$!
pids+=("$svc_pid")
for _ in $(seq 200); do
  curl -fs "$SVC/ping" >/dev/null 2>&1 && grep -q listening "$work/site.log" && break
  sleep 0.05
done
curl -fs "$SVC/ping" >/dev/null || { echo "the service did not start" >&2; cat "$work/svc/err.txt" >&2; exit 1; }
echo "load average at start: $(load)"

# --- RUNS current runs, each waiting on a page that never comes ---------------------------------
for i in $(seq -w 1 "$RUNS"); do
  msg=$(curl -fsG "$SVC/async_task" --data-urlencode task_id=53 --data-urlencode pool_size=1 \
    --data-urlencode "biz_id=http://127.0.0.1:$HANG_PORT/hang/$i.html" | json 'd["msg"]')
  [ "$msg" = "任务已提交" ] || { echo "run $i refused: $msg" >&2; exit 1; }
done
# Every run's browser has started and asked for its page once its connection arrives.
for _ in $(seq 1200); do
  [ "$(cat "$work/hang.count" 2>/dev/null || echo 0)" -ge "$RUNS" ] && break
  sleep 0.1
done
current=$(curl -fs "$SVC/dash_current" | json 'len(d.get("tasks") or [])')
echo "current runs: $current (pages asked of the silent server: $(cat "$work/hang.count" 2>/dev/null || echo 0))"
[ "$current" -eq "$RUNS" ] || { echo "expected $RUNS current runs" >&2; exit 1; }

# --- part 1, unless HTTP=0 ---------------------------------------------------------------------
if [ "$HTTP" = 1 ]; then
# --- nginx: private configuration; the /hello body and a /dash_current snapshot as static files -
mkdir -p "$work/www"
curl -fs "$SVC/hello" >"$work/www/hello"
curl -fs "$SVC/dash_current" >"$work/www/dash_current"
start_static_nginx "$work" "$NGINX_PORT" /hello
NGX=http://127.0.0.1:$NGINX_PORT
echo "bodies: /hello $(curl -fs "$SVC/hello" | wc -c) B, /dash_current $(curl -fs "$SVC/dash_current" | wc -c) B"
# Requests per second; failed or non-2xx answers are reported.
rps() {
  wrk -t2 -c64 -d"$DURATION" "$1" >"$work/wrk.txt"
  awk '/Non-2xx|Socket errors/ {print "  " u ":" $0}' u="$1" "$work/wrk.txt" >&2
  awk '/Requests\/sec/ {print $2}' "$work/wrk.txt"
}
targets=("$SVC/hello" "$SVC/dash_current" "$NGX/hello" "$NGX/dash_current")
names=("/hello" "/dash_current ($RUNS runs)" "nginx, /hello body" "nginx, snapshot body")
for u in "${targets[@]}"; do wrk -t2 -c64 -d1s "$u" >/dev/null; done
# Rounds reverse the order every other time so that a burst of load from elsewhere on the machine
# does not fall on one side only; the best round of each counts.
best() { python3 -c "import sys; print(max(float(x) for x in sys.argv[1:]))" "$@"; }
declare -A runs
for round in $(seq "$ROUNDS"); do
  echo "round $round, load average $(load)"
  order=(0 1 2 3)
  [ $((round % 2)) -eq 0 ] && order=(3 2 1 0)
  for i in "${order[@]}"; do runs[$i]+="$(rps "${targets[$i]}") "; done
done
declare -a rate
for i in 0 1 2 3; do
  # shellcheck disable=SC2086
  rate[$i]=$(best ${runs[$i]})
  printf '%-26s %12s req/s   rounds: %s\n' "${names[$i]}" "${rate[$i]}" "${runs[$i]}"
done
ratio() { python3 -c "print(round($1 / $2, 2))"; }
echo "/hello / nginx (same body): $(ratio "${rate[0]}" "${rate[2]}")"
echo "/dash_current / nginx (same snapshot bytes): $(ratio "${rate[1]}" "${rate[3]}")"
kill "$(cat "$work/nginx.pid")"
rm -f "$work/nginx.pid"
fi

if [ "$FEED" = 1 ]; then
# --- IDLE idle listeners on /task_progress ------------------------------------------------------
sleep 2
rss_before=$(rss_mb)
threads_before=$(threads)
"$WS" "$SVC_PORT" /task_progress "$IDLE" 900 >"$work/idle.txt" 2>&1 &
idle_pid=$!
pids+=("$idle_pid")
await_line "$work/idle.txt" '^connected' "$idle_pid" 3000
grep '^connected' "$work/idle.txt" || { cat "$work/idle.txt" >&2; exit 1; }
# Two heartbeat periods.
sleep 5
rss_after=$(rss_mb)
threads_after=$(threads)
echo "$IDLE idle listeners: service VmRSS $rss_before MB before, $rss_after MB with them" \
  "(+$(python3 -c "print(round($rss_after - $rss_before, 1))") MB); threads $threads_before -> $threads_after;" \
  "metric: $(progress_listeners) listeners; load average $(load)"
kill -INT "$idle_pid"
wait "$idle_pid" || true
grep -E '^listeners open' "$work/idle.txt"
wait_listeners 0

# --- LISTENERS listeners on /task_progress and a broadcasting run ------------------------------
# The listeners are split over CLIENTS processes, so that one client reading every socket is not
# what is measured; their arrival stamps (steady_clock, the same in every process) are merged.
if [ -n "$BROWSER_NICE" ]; then
  python3 bench/support/renice_below.py "$svc_pid" "$BROWSER_NICE" >"$work/renice.txt" 2>&1 &
  renice_pid=$!
  pids+=("$renice_pid")
  echo "the service's browsers run at nice $BROWSER_NICE from here on"
fi
sleep 2
rss_before=$(rss_mb)
threads_before=$(threads)
ws_pids=()
for c in $(seq "$CLIENTS"); do
  n=$((LISTENERS / CLIENTS + (c <= LISTENERS % CLIENTS ? 1 : 0)))
  "$WS" "$SVC_PORT" /task_progress "$n" 900 stamps "$work/stamps.$c" >"$work/ws.$c" 2>&1 &
  ws_pids+=($!)
  pids+=($!)
done
for c in $(seq "$CLIENTS"); do
  await_line "$work/ws.$c" '^connected' "${ws_pids[$((c - 1))]}" 1200
  grep '^connected' "$work/ws.$c" || { cat "$work/ws.$c" >&2; exit 1; }
done
# Two heartbeat periods: every connection has had its heartbeats.
sleep 5
rss_after=$(rss_mb)
threads_after=$(threads)
echo "service VmRSS: $rss_before MB before, $rss_after MB with $LISTENERS listeners" \
  "(+$(python3 -c "print(round($rss_after - $rss_before, 1))") MB); threads $threads_before -> $threads_after"

# A run that broadcasts: the demo film list, PAGES pages, and the film tree below them.
echo "broadcasting run ($PAGES list pages), load average $(load)"
finished_before=$(curl -fs "$SVC/dash_finish" | json 'len(d.get("tasks") or [])')
# Who has the processors while the run broadcasts.
python3 bench/support/cpu_share.py "$svc_pid" ws_listeners >"$work/cpu.txt" 2>&1 &
cpu_pid=$!
pids+=("$cpu_pid")
for _ in $(seq 600); do grep -q '^sampling' "$work/cpu.txt" && break; sleep 0.1; done
msg=$(curl -fsG "$SVC/async_page_task" --data-urlencode task_id=21 --data-urlencode page_start=1 \
  --data-urlencode "limit=$PAGES" | json 'd["msg"]')
[ "$msg" = "任务已提交" ] || { echo "run refused: $msg" >&2; exit 1; }
t0=$(date +%s)
loads=""
for _ in $(seq 3000); do
  n=$(curl -fs "$SVC/dash_finish" | json 'len(d.get("tasks") or [])')
  [ "$n" -gt "$finished_before" ] && break
  loads+="$(cut -d' ' -f1 /proc/loadavg) "
  sleep 0.2
done
echo "run took $(($(date +%s) - t0)) s, load average $(load) (1-minute figure during the run:" \
  "$(python3 -c "import sys; v=[float(x) for x in sys.argv[1:]] or [0]; print(min(v), 'to', max(v))" $loads)), service VmRSS $(rss_mb) MB"
kill -TERM "$cpu_pid"
wait "$cpu_pid" || true
grep -v '^sampling' "$work/cpu.txt"
sleep 1
for p in "${ws_pids[@]}"; do kill -INT "$p"; done
for p in "${ws_pids[@]}"; do wait "$p" || true; done
for c in $(seq "$CLIENTS"); do sed "s/^/  client $c: /" "$work/ws.$c"; done
stamps=()
for c in $(seq "$CLIENTS"); do stamps+=("$work/stamps.$c"); done
python3 bench/dashboard/spread.py --listeners "$LISTENERS" "${stamps[@]}"
if [ -n "$BROWSER_NICE" ]; then
  kill -TERM "$renice_pid"
  wait "$renice_pid" || true
  cat "$work/renice.txt"
fi
wait_listeners 0
fi

# --- STALLED listeners that never read, against the same run without them ----------------------
if [ "$STALL" = 1 ]; then
declare -a alone stalled
for round in $(seq "$ROUNDS"); do
  order=(without with)
  [ $((round % 2)) -eq 0 ] && order=(with without)
  for kind in "${order[@]}"; do
    if [ "$kind" = with ]; then
      "$WS" "$SVC_PORT" /task_progress "$STALLED" 900 stall >"$work/stall.txt" 2>&1 &
      stall_pid=$!
      pids+=("$stall_pid")
      wait_listeners "$STALLED"
      secs=$(film_run)
      echo "round $round, with $STALLED stalled listeners: run $secs s (load $(load));" \
        "listeners left open by the service: $(progress_listeners)"
      stalled+=("$secs")
      kill -INT "$stall_pid"
      wait "$stall_pid" || true
      cat "$work/stall.txt"
      wait_listeners 0
    else
      secs=$(film_run)
      echo "round $round, no stalled listener: run $secs s (load $(load))"
      alone+=("$secs")
    fi
  done
done
python3 - "${alone[*]}" "${stalled[*]}" <<'PY'
import statistics, sys
a = [float(x) for x in sys.argv[1].split()]
s = [float(x) for x in sys.argv[2].split()]
print(f"run without: {a} (median {statistics.median(a):.2f} s); with stalled listeners: {s} "
      f"(median {statistics.median(s):.2f} s); ratio of medians {statistics.median(s) / statistics.median(a):.3f}")
PY
fi
