#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers on, and runs every test.
# Any label alone: scripts/test.sh -L unit   (labels: unit browser db e2e web)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/bootstrap.sh

# The compiler cache is keyed by paths relative to the checkout, so a fresh clone reuses it.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
build="$root/build/test"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRAWLMATE_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

cd "$build"
ctest --output-on-failure -j2 "$@"
