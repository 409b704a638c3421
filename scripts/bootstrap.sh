#!/usr/bin/env bash
# Installs everything the build, the service, the tests and the benchmarks need on Debian 12;
# with --build-only, just what the build needs. Idempotent: packages already present are skipped by
# apt, npm packages by the lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# What the build needs (the container image's build stage installs only these).
BUILD_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev
  libboost-dev libboost-stacktrace-dev nlohmann-json3-dev libre2-dev libspdlog-dev libfmt-dev
  libcctz-dev tzdata libmariadb-dev libxlsxwriter-dev libzip-dev liburiparser-dev libssl-dev
  prometheus-cpp-dev libhiredis-dev libcurl4-openssl-dev media-types
  nodejs
)
# What the service, the tests and the benchmarks need on top.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev mariadb-server mariadb-client redis-server
  chromium chromium-headless-shell fonts-wqy-zenhei
  epubcheck default-jre-headless python3-openpyxl python3-protego python3-croniter
  wrk nginx-light curl procps psmisc prometheus
)

build_only=false
if [ "${1:-}" = "--build-only" ]; then build_only=true; fi
DEBIAN_PACKAGES=("${BUILD_PACKAGES[@]}")
if ! $build_only; then DEBIAN_PACKAGES+=("${TEST_PACKAGES[@]}"); fi

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm ships with the nodesource nodejs package; Debian's own nodejs needs the npm package.
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi

# Front-end and test-driver packages pinned by web/package-lock.json.
if [ -f web/package.json ]; then
  (cd web && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --silent; else npm install --no-audit --no-fund --silent; fi)
fi

if $build_only; then
  echo "bootstrap: done (build only)"
  exit 0
fi

# Debian's chromium-headless-shell command is a wrapper script that does not exec; the launcher
# prefers "headless-shell" on the search path, so link that name to the real binary.
shell_bin=/usr/lib/chromium/chromium-headless-shell
if [ -x "$shell_bin" ] && [ ! -e /usr/local/bin/headless-shell ]; then
  $SUDO ln -s "$shell_bin" /usr/local/bin/headless-shell
fi

# The puppeteer-core comparison of the browser benchmark, pinned by bench/browser/package-lock.json.
if [ -f bench/browser/package.json ] && [ ! -d bench/browser/node_modules/puppeteer-core ]; then
  (cd bench/browser && npm ci --no-audit --no-fund --silent)
fi

# The Crawlee comparison of the engine benchmark, pinned by bench/engine/peer/package-lock.json.
if [ -f bench/engine/peer/package.json ] && [ ! -d bench/engine/peer/node_modules/crawlee ]; then
  (cd bench/engine/peer && npm ci --no-audit --no-fund --silent)
fi

echo "bootstrap: done"
