#!/bin/sh
# The run stage of the container image, as root on Debian 12: the runtime packages, the browser
# link, the unprivileged service user and its data folder. The Dockerfile runs it, and
# scripts/check_image.sh runs it in a throwaway chroot.
set -eu
here=$(dirname "$0")
apt-get update -qq
grep -v '^#' "$here/runtime_packages.txt" |
  DEBIAN_FRONTEND=noninteractive xargs apt-get install -y -qq --no-install-recommends
rm -rf /var/lib/apt/lists/*
# The launcher looks for "headless-shell" first; Debian's command of that name is a wrapper
# script, so the name is linked to the browser binary itself.
ln -sf /usr/lib/chromium/chromium-headless-shell /usr/local/bin/headless-shell
useradd --user-group --uid 10001 --create-home --home-dir /home/trawlmate trawlmate
mkdir -p /etc/app
chown trawlmate:trawlmate /etc/app
