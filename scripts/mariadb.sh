#!/usr/bin/env bash
# A private MariaDB server: its own data folder, a loopback port, no system service.
#   mariadb.sh start <data-folder> <port> [database]  a fresh server (the tests' throwaway one)
#   mariadb.sh up    <data-folder> <port> [database]  keeps the data of earlier runs
#   mariadb.sh stop  <data-folder> <port>
set -euo pipefail
action=$1 dir=$2 port=$3 database=${4:-trawlmate_test}
sock="$dir/mysqld.sock" pidfile="$dir/mysqld.pid"

running() { [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }

case "$action" in
start|up)
  if running; then exit 0; fi
  user_opt=(); [ "$(id -u)" -eq 0 ] && user_opt=(--user=root)
  if [ "$action" = start ] || [ ! -d "$dir/data/mysql" ]; then
    rm -rf "$dir" && mkdir -p "$dir/data"
    mariadb-install-db --no-defaults "${user_opt[@]}" --datadir="$dir/data" \
    --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1
  fi
  mariadbd --no-defaults "${user_opt[@]}" --datadir="$dir/data" --port="$port" \
    --bind-address=127.0.0.1 --socket="$sock" --pid-file="$pidfile" --skip-log-bin \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=16M --skip-name-resolve \
    --log-error="$dir/error.log" >/dev/null 2>&1 &
  for _ in $(seq 1 300); do
    if mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; then
      mariadb --no-defaults --socket="$sock" -uroot \
        -e "CREATE DATABASE IF NOT EXISTS \`$database\` CHARACTER SET utf8mb4"
      echo "mariadb ready on 127.0.0.1:$port"
      exit 0
    fi
    sleep 0.1
  done
  echo "mariadb did not start; see $dir/error.log" >&2
  cat "$dir/error.log" >&2 || true
  exit 1
  ;;
stop)
  if running; then
    kill "$(cat "$pidfile")"
    for _ in $(seq 1 100); do running || break; sleep 0.1; done
  fi
  ;;
*)
  echo "usage: $0 start|up|stop <data-folder> <port> [database]" >&2
  exit 2
  ;;
esac
