#!/usr/bin/env bash
# The engine benchmark next to the browser benchmark on the same number of bare tabs, in one run:
# a throwaway MariaDB with the demo schema, the demo site on its port, then ROUNDS rounds
# of each (the order alternating). Run it where port 18088 is free (e.g. inside `unshare -rn` after
# `ip link set lo up`).
# Usage: bench/engine/run.sh [workers] [build dir]   (build with -DTRAWLMATE_BENCH=ON)
# BEFORE=<another build dir> adds that build's engine_bench to every round (labelled "before"),
# to compare two versions of the engine in one run (with PAGES above 1, that build's engine_bench
# must take the list pages as its third argument).
# PAGES=n crawls list pages 1..n (13 pages each; default 1).
# Every round also runs engine_bench in the shared-browser mode (labelled "shared"); SHARED=0
# leaves that out.
# PEER=1 adds the Crawlee crawler of bench/engine/peer to every round, the library's defaults
# (crawlee_bench.js default); PEER=flags runs it with our browser flags instead, PEER=both runs
# both.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
workers="${1:-5}"
build="${2:-$root/build-rel}"
list_pages="${PAGES:-1}"
peer="${PEER:-}"
chrome="$(command -v headless-shell || command -v chromium)"
if [ -n "$peer" ] && [ ! -d "$here/peer/node_modules/crawlee" ]; then
  (cd "$here/peer" && npm ci --no-audit --no-fund --silent)
fi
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

# The film tree of each list page: 1 list page, 4 detail pages, 8 download pages.
pages=$((13 * list_pages))
ours() { "$build/bench/engine/engine_bench" "$workers" 1 "$list_pages"; }
# The same run with every tab a browser context of one shared browser (SHARED=0 leaves it out).
shared() {
  [ "${SHARED:-1}" = 1 ] || return 0
  TRAWLMATE_BROWSER_MODE=shared "$build/bench/engine/engine_bench" "$workers" 1 "$list_pages" |
    sed 's/^engine /shared /'
}
before() {
  [ -n "${BEFORE:-}" ] || return 0
  "$BEFORE/bench/engine/engine_bench" "$workers" 1 "$list_pages" | sed 's/^engine /before /'
}
bare() { "$build/bench/browser/browser_bench" "$pages" "$workers" "http://127.0.0.1:18088/film/detail/1001.html" "$chrome" 2>/dev/null | grep -v 'round trip'; }
# Our browser flags for the peer's "flags" variant, given the way bench/browser/run.sh gives them.
"$build/bench/browser/browser_bench" --print-flags >"$work/flags"
echo "--remote-debugging-port=0" >>"$work/flags"
theirs() {
  case "$peer" in
    "") return 0 ;;
    flags) variants=(flags) ;;
    both) variants=(default flags) ;;
    *) variants=(default) ;;
  esac
  for v in "${variants[@]}"; do
    node "$here/peer/crawlee_bench.js" "$list_pages" "$workers" "$v" "$chrome" "$work/flags" ||
      echo "crawlee ($v) exited with status $?"
  done
}
for round in $(seq "${ROUNDS:-1}"); do
  if [ $((round % 2)) -eq 1 ]; then ours; shared; before; bare; theirs; else theirs; bare; before; shared; ours; fi
done
