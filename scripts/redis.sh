#!/usr/bin/env bash
# A private, throwaway Redis server: its own folder, a loopback port, nothing kept on disk, no
# system service.
#   redis.sh start <folder> <port>  starts one (a server of that folder already answering is reused)
#   redis.sh stop  <folder> <port>
set -euo pipefail
action=$1 dir=$2 port=$3
pidfile="$dir/redis.pid"

# A process that ended counts as ended while still a zombie: the daemon's parent is init, which
# may reap it late.
alive() {
  local state
  state=$(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
running() { [ -f "$pidfile" ] && alive "$(cat "$pidfile")"; }
answers() { [ "$(redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null)" = PONG ]; }

case "$action" in
start)
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)  # redis-server changes into it before writing its files
  pidfile="$dir/redis.pid"
  if running && answers; then exit 0; fi
  redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no --daemonize yes \
    --pidfile "$pidfile" --logfile "$dir/redis.log" --dir "$dir"
  # Our own server, not another one that holds the port: its pid must be alive too.
  for _ in $(seq 1 300); do
    if running && answers; then
      echo "redis ready on 127.0.0.1:$port"
      exit 0
    fi
    sleep 0.1
  done
  echo "redis did not start; see $dir/redis.log" >&2
  cat "$dir/redis.log" >&2 || true
  exit 1
  ;;
stop)
  if running; then
    pid=$(cat "$pidfile")
    redis-cli -h 127.0.0.1 -p "$port" shutdown nosave >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do alive "$pid" || break; sleep 0.1; done
    if alive "$pid"; then
      echo "redis (pid $pid) did not stop" >&2
      exit 1
    fi
  fi
  ;;
*)
  echo "usage: $0 start|stop <folder> <port>" >&2
  exit 2
  ;;
esac
