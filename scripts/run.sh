#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service in the docker scene on port 8888 with
# local defaults: a private MariaDB on 127.0.0.1:33306 (data under var/) unless MYSQL_DSN is set,
# and the demo site on 127.0.0.1:18088 that the compiled-in definitions crawl. With TRAWLMATE_REDIS=1
# and no TRAWLMATE_REDIS_URL, also a private Redis on 127.0.0.1:36380 (folder var/redis, nothing
# kept on disk; `scripts/redis.sh stop var/redis 36380` ends it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/bootstrap.sh

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
build="$root/build/release"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRAWLMATE_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

if [ -z "${MYSQL_DSN:-}" ]; then
  bash scripts/mariadb.sh up "$root/var/mariadb" 33306 trawlmate
  mariadb --no-defaults --socket="$root/var/mariadb/mysqld.sock" -uroot trawlmate <demo_site/schema.sql
  export MYSQL_DSN="root:@tcp(127.0.0.1:33306)/trawlmate?charset=utf8mb4"
fi

if [ "${TRAWLMATE_REDIS:-}" = 1 ] && [ -z "${TRAWLMATE_REDIS_URL:-}" ]; then
  bash scripts/redis.sh start "$root/var/redis" 36380
  export TRAWLMATE_REDIS_URL=redis://127.0.0.1:36380
fi

# The demo site runs beside the service and ends with it; an instance already listening is reused.
if ! (exec 3<>/dev/tcp/127.0.0.1/18088) 2>/dev/null; then
  mkdir -p "$root/var"
  "$build/demo_site/trawlmate_demo_site" >"$root/var/demo_site.log" 2>&1 &
  demo_pid=$!
  trap 'kill "$demo_pid" 2>/dev/null || true' EXIT
fi

"$build/src/trawlmate" docker
