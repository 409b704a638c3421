#!/usr/bin/env bash
# Runs the browser benchmark and the puppeteer-core comparison in one go, at concurrency 1 and 5.
# Usage: bench/browser/run.sh [tabs] [build dir]   (build with -DTRAWLMATE_BENCH=ON)
# ROUNDS=n repeats the pairs, the driver that goes first alternating, for figures on a busy machine.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
tabs="${1:-30}"
build="${2:-$root/build-rel}"
chrome="$(command -v headless-shell || command -v chromium)"

if [ ! -d "$here/node_modules/puppeteer-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --silent)
fi

# The fixture site on an ephemeral loopback port.
log="$(mktemp)"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$root/tests/fixtures/site" >"$log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true; rm -f "$log" "$flags"' EXIT
for _ in $(seq 100); do grep -q 'port' "$log" && break; sleep 0.05; done
port="$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$log" | head -1)"
url="http://127.0.0.1:$port/index.html"

# The same flag set for both drivers.
flags="$(mktemp)"
"$build/bench/browser/browser_bench" --print-flags >"$flags"
echo "--remote-debugging-port=0" >>"$flags"

ours() { "$build/bench/browser/browser_bench" "$tabs" "$1" "$url" "$chrome" 2>/dev/null; }
theirs() { node "$here/puppeteer_bench.js" "$tabs" "$1" "$url" "$chrome" "$flags" 2>/dev/null; }
for round in $(seq "${ROUNDS:-1}"); do
  for conc in 1 5; do
    if [ $((round % 2)) -eq 1 ]; then ours "$conc"; theirs "$conc"; else theirs "$conc"; ours "$conc"; fi
  done
done
