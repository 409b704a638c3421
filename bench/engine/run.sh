#!/usr/bin/env bash
# The engine benchmark next to the browser benchmark on the same number of bare tabs, in one run:
# a throwaway MariaDB with the demo schema, the demo site on its port, then ROUNDS pairs
# (the order alternating). Run it where port 18088 is free (e.g. inside `unshare -rn` after
# `ip link set lo up`).
# Usage: bench/engine/run.sh [workers] [build dir]   (build with -DTRAWLMATE_BENCH=ON)
# BEFORE=<another build dir> adds that build's engine_bench to every round (labelled "before"),
# to compare two versions of the engine in one run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
workers="${1:-5}"
build="${2:-$root/build-rel}"
chrome="$(command -v headless-shell || command -v chromium)"
work="$(mktemp -d)"
port=33399
cleanup() {
  kill "$site" 2>/dev/null || true
  bash "$root/scripts/mariadb.sh" stop "$work/db" "$port" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

bash "$root/scripts/mariadb.sh" start "$work/db" "$port" >/dev/null
mariadb --no-defaults -h127.0.0.1 -P"$port" -uroot trawlmate_test <"$root/demo_site/schema.sql"
export MYSQL_DSN="root:@tcp(127.0.0.1:$port)/trawlmate_test"

"$build/demo_site/trawlmate_demo_site" >"$work/site.log" 2>&1 &
site=$!
for _ in $(seq 100); do grep -q listening "$work/site.log" && break; sleep 0.05; done

# The film tree of list page 1: 1 list page, 4 detail pages, 8 download pages.
pages=13
ours() { "$build/bench/engine/engine_bench" "$workers" 1; }
before() {
  [ -n "${BEFORE:-}" ] || return 0
  "$BEFORE/bench/engine/engine_bench" "$workers" 1 | sed 's/^engine /before /'
}
bare() { "$build/bench/browser/browser_bench" "$pages" "$workers" "http://127.0.0.1:18088/film/detail/1001.html" "$chrome" 2>/dev/null | grep -v 'round trip'; }
for round in $(seq "${ROUNDS:-1}"); do
  if [ $((round % 2)) -eq 1 ]; then ours; before; bare; else bare; before; ours; fi
done
