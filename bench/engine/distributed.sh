#!/usr/bin/env bash
# Runs shared by 1, 2 and 3 service processes through Redis, beside the same run kept in one
# process: a throwaway MariaDB with the demo schema, the demo site, a throwaway Redis, and the built
# service started N times on loopback in the shared-browser mode. Each round crawls the film tree of
# PAGES list pages (13 pages each) through one synchronous request to the first process, with
# WORKERS workers in every process. Prints pages/s, and per page our CPU (all service processes),
# Redis's CPU and the Redis round trips. The coordination's own cost is the difference between
# "1 process" and "local" (the same process, the run kept in it), and bench/engine/handoff_bench
# measures it alone.
# Run it where ports 18088 and 19000-19200 are free (e.g. inside `unshare -rn` after
# `ip link set lo up`).
# Usage: bench/engine/distributed.sh [build dir]   PAGES (default 3), WORKERS (default 5),
#        ROUNDS (default 2), PROCESSES (default "1 2 3")
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build-rel}" && pwd)"
pages_run="${PAGES:-3}"
workers="${WORKERS:-5}"
work="$(mktemp -d)"
db_port=33398
redis_port=36398
pids=()

stop_services() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_services
  kill "$site" 2>/dev/null || true
  bash "$root/scripts/redis.sh" stop "$work/redis" "$redis_port" >/dev/null 2>&1 || true
  bash "$root/scripts/mariadb.sh" stop "$work/db" "$db_port" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

bash "$root/scripts/mariadb.sh" start "$work/db" "$db_port" >/dev/null
mariadb --no-defaults -h127.0.0.1 -P"$db_port" -uroot trawlmate_test <"$root/demo_site/schema.sql"
bash "$root/scripts/redis.sh" start "$work/redis" "$redis_port" >/dev/null
redis_pid=$(cat "$work/redis/redis.pid")
"$build/demo_site/trawlmate_demo_site" >"$work/site.log" 2>&1 &
site=$!
for _ in $(seq 100); do grep -q listening "$work/site.log" && break; sleep 0.05; done

cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# Busy ticks of the whole machine (browsers included).
machine_cpu() { awk '/^cpu /{print $2 + $3 + $4 + $7 + $8 + $9}' /proc/stat; }
trips_of() {
  curl -s "http://127.0.0.1:$1/metrics" | awk '/^trawlmate_redis_round_trips_total /{print $2}'
}

# Starts `n` services; the first answers on port 19001.
start_services() {
  local n=$1
  for i in $(seq "$n"); do
    mkdir -p "$work/s$i"
    (cd "$work/s$i" && TRAWLMATE_ENV=test TRAWLMATE_PORT=$((19000 + i)) \
      TRAWLMATE_STATS_PORT=$((19100 + i)) TRAWLMATE_BROWSER_MODE=shared \
      TRAWLMATE_REDIS_URL="redis://127.0.0.1:$redis_port" \
      MYSQL_DSN="root:@tcp(127.0.0.1:$db_port)/trawlmate_test" \
      exec "$build/src/trawlmate" docker >"$work/s$i/out.log" 2>&1) &
    pids+=($!)
  done
  for i in $(seq "$n"); do
    local ready=0
    for _ in $(seq 400); do
      if curl -sf "http://127.0.0.1:$((19000 + i))/ping" >/dev/null; then ready=1; break; fi
      sleep 0.05
    done
    if [ "$ready" = 0 ]; then
      echo "service $i did not start:" >&2
      cat "$work/s$i/out.log" >&2
      exit 1
    fi
  done
}

# One run on `n` processes ("local": one process, the run kept in it).
measure() {
  local label=$1 n=$1 query=""
  if [ "$label" = local ]; then n=1 query="&distributed=false"; fi
  mariadb --no-defaults -h127.0.0.1 -P"$db_port" -uroot trawlmate_test \
    -e "TRUNCATE film_info; TRUNCATE film_source"
  start_services "$n"
  local cpu0=0 trips0=0 cpu1=0 trips1=0
  for i in $(seq "$n"); do
    cpu0=$((cpu0 + $(cpu_of "${pids[$((i - 1))]}")))
    trips0=$(echo "$trips0 + $(trips_of $((19100 + i)))" | bc)
  done
  local redis0 t0 t1 redis1
  redis0=$(cpu_of "$redis_pid")
  local machine0 machine1
  machine0=$(machine_cpu)
  t0=$(date +%s.%N)
  curl -s -o "$work/answer.json" \
    "http://127.0.0.1:19001/page_task?task_id=1&page_start=1&limit=$pages_run&pool_size=$workers$query"
  t1=$(date +%s.%N)
  for i in $(seq "$n"); do
    cpu1=$((cpu1 + $(cpu_of "${pids[$((i - 1))]}")))
    trips1=$(echo "$trips1 + $(trips_of $((19100 + i)))" | bc)
  done
  redis1=$(cpu_of "$redis_pid")
  machine1=$(machine_cpu)
  local rows
  rows=$(mariadb --no-defaults -h127.0.0.1 -P"$db_port" -uroot trawlmate_test -N \
    -e "SELECT (SELECT COUNT(*) FROM film_info) + (SELECT COUNT(*) FROM film_source)")
  stop_services
  local pages=$((13 * pages_run)) tick
  tick=$(getconf CLK_TCK)
  awk -v label="$label" -v pages="$pages" -v wall="$(echo "$t1 - $t0" | bc)" \
    -v cpu="$((cpu1 - cpu0))" -v redis="$((redis1 - redis0))" -v trips="$(echo "$trips1 - $trips0" | bc)" \
    -v tick="$tick" -v rows="$rows" -v workers="$workers" -v machine="$((machine1 - machine0))" 'BEGIN {
      printf "%-7s processes, %d workers each: pages %d  rows %d  pages/s %.2f  our CPU/page %.2f ms  Redis CPU/page %.2f ms  round trips/page %.2f  machine CPU/page %.0f ms\n",
        label, workers, pages, rows, pages / wall, cpu / tick * 1000 / pages, redis / tick * 1000 / pages, trips / pages, machine / tick * 1000 / pages
    }'
}

for round in $(seq "${ROUNDS:-2}"); do
  echo "round $round"
  order=(local ${PROCESSES:-1 2 3})
  if [ $((round % 2)) -eq 0 ]; then order=($(printf '%s\n' "${order[@]}" | tac)); fi
  for n in "${order[@]}"; do measure "$n"; done
done
