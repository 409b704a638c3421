#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service in the docker scene on port 8888 with
# local defaults: a private MariaDB on 127.0.0.1:33306 (data under var/) unless MYSQL_DSN is set.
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
  export MYSQL_DSN="root:@tcp(127.0.0.1:33306)/trawlmate?charset=utf8mb4"
fi

exec "$build/src/trawlmate" docker
