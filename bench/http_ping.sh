#!/usr/bin/env bash
# The HTTP shell benchmark: GET /ping on the service against nginx serving a small static file,
# both on loopback, driven by wrk (-t2 -c64 -d10s); plus the idle service's resident memory and
# the time from process start to the first /ping answer.
#
#   bench/http_ping.sh [path/to/trawlmate]   (default: build-release/src/trawlmate)
#   DURATION=10s ROUNDS=2 (each round runs wrk once against each server)
#
# Builds nothing: build a Release binary first (see bench/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=$(realpath "${1:-build-release/src/trawlmate}")
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-2}
[ -x "$BIN" ] || { echo "no service binary at $BIN" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/bootstrap.sh installs it)" >&2; exit 1; }
. bench/support/nginx.sh

work=$(mktemp -d /tmp/trawlmate-bench-XXXXXX)
# nginx's workers run as another user and read the static file from here.
chmod 755 "$work"
svc_pid=""
cleanup() {
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null || true
  stop_static_nginx "$work"
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

SVC_PORT=$(free_port)
STATS_PORT=$(free_port)
NGINX_PORT=$(free_port)

# --- service: start, time to first /ping, idle resident memory --------------------------------
mkdir -p "$work/svc"
read -r svc_pid first_ms < <(cd "$work/svc" && python3 - "$BIN" "$SVC_PORT" "$STATS_PORT" <<'PY'
import os, socket, subprocess, sys, time
binary, port, stats = sys.argv[1], int(sys.argv[2]), sys.argv[3]
env = dict(os.environ, TRAWLMATE_ENV="test", TRAWLMATE_PORT=str(port), TRAWLMATE_STATS_PORT=stats)
req = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
t0 = time.perf_counter()
p = subprocess.Popen([binary, "docker"], env=env, stdout=open("out.txt", "w"),
                     stderr=open("err.txt", "w"), start_new_session=True)
while True:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=1)
        s.sendall(req)
        data = s.recv(4096)
        s.close()
        if data.startswith(b"HTTP/1.1 200"):
            break
    except OSError:
        pass
    if p.poll() is not None:
        sys.exit("service exited early")
    time.sleep(0.0005)
print(p.pid, round((time.perf_counter() - t0) * 1000, 1))
PY
)
sleep 1
rss_idle_kb=$(awk '/VmRSS/ {print $2}' "/proc/$svc_pid/status")

# --- nginx: private configuration, small static file --------------------------------------------
mkdir -p "$work/www"
printf '{"message":"pong"}' > "$work/www/ping"
start_static_nginx "$work" "$NGINX_PORT" /ping

rps() { wrk -t2 -c64 -d"$DURATION" "$1" | awk '/Requests\/sec/ {print $2}'; }
# A short warm-up for both, then the measured runs.
wrk -t2 -c64 -d1s "http://127.0.0.1:$SVC_PORT/ping" >/dev/null
wrk -t2 -c64 -d1s "http://127.0.0.1:$NGINX_PORT/ping" >/dev/null
# Rounds alternate between the two so that a burst of load from elsewhere on the machine does
# not fall on one side only; the best round of each counts.
best() { python3 -c "import sys; print(max(float(x) for x in sys.argv[1:]))" "$@"; }
svc_runs=() nginx_runs=()
for _ in $(seq "$ROUNDS"); do
  svc_runs+=("$(rps "http://127.0.0.1:$SVC_PORT/ping")")
  nginx_runs+=("$(rps "http://127.0.0.1:$NGINX_PORT/ping")")
done
echo "rounds: service ${svc_runs[*]} / nginx ${nginx_runs[*]}"
svc_rps=$(best "${svc_runs[@]}")
nginx_rps=$(best "${nginx_runs[@]}")
rss_after_kb=$(awk '/VmRSS/ {print $2}' "/proc/$svc_pid/status")

printf 'service /ping      %12s req/s\n' "$svc_rps"
printf 'nginx static file  %12s req/s\n' "$nginx_rps"
printf 'ratio              %12s\n' "$(python3 -c "print(round($svc_rps / $nginx_rps, 2))")"
printf 'idle VmRSS         %12s MB\n' "$(python3 -c "print(round($rss_idle_kb / 1024, 1))")"
printf 'VmRSS after load   %12s MB\n' "$(python3 -c "print(round($rss_after_kb / 1024, 1))")"
printf 'start to 1st /ping %12s ms\n' "$first_ms"
