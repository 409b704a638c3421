#!/usr/bin/env bash
# Checks the container image where Docker cannot build it: hadolint on the Dockerfile when it is
# installed, then the image's run stage rebuilt in a throwaway Debian 12 chroot (debootstrap):
# the runtime packages install, the service binaries find every library they link, and the
# service, started as the unprivileged user with the image's command, answers /ping and crawls a
# page of the demo site into a workbook with the headless shell.
#
#   scripts/check_image.sh [BUILD_DIR]
#
# BUILD_DIR holds the binaries to check (src/trawlmate, demo_site/trawlmate_demo_site); default:
# a release build in build/release, made as the image's build stage makes it. Needs root and
# the Debian mirror.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$(pwd)

if command -v hadolint >/dev/null 2>&1; then
  hadolint Dockerfile
  echo "check_image: hadolint accepts the Dockerfile"
else
  echo "check_image: hadolint is not installed; the Dockerfile is not linted"
fi

build=${1:-}
if [ -z "$build" ]; then
  build="$root_dir/build/release"
  export CCACHE_BASEDIR="$root_dir" CCACHE_NOHASHDIR=true
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRAWLMATE_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)"
fi

command -v debootstrap >/dev/null || apt-get install -y -qq --no-install-recommends debootstrap
chroot_dir=$(mktemp -d /var/tmp/trawlmate-image.XXXXXX)
chmod 755 "$chroot_dir"  # the root of the chroot, which its unprivileged user must enter
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for m in dev/shm dev proc; do umount -l "$chroot_dir/$m" 2>/dev/null || true; done
  rm -rf --one-file-system "$chroot_dir"
}
trap cleanup EXIT

echo "check_image: debootstrap into $chroot_dir"
debootstrap --variant=minbase bookworm "$chroot_dir" http://deb.debian.org/debian >/dev/null
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
mount -t proc proc "$chroot_dir/proc"
mount --bind /dev "$chroot_dir/dev"
mount -t tmpfs -o size=2g tmpfs "$chroot_dir/dev/shm"

# The run stage, as the Dockerfile runs it.
mkdir -p "$chroot_dir/tmp/image"
cp scripts/runtime_packages.txt scripts/image_run_stage.sh "$chroot_dir/tmp/image/"
chroot "$chroot_dir" sh /tmp/image/image_run_stage.sh
rm -rf "$chroot_dir/tmp/image"
install -m 755 "$build/src/trawlmate" "$chroot_dir/usr/local/bin/trawlmate"
install -m 755 "$build/demo_site/trawlmate_demo_site" "$chroot_dir/usr/local/bin/trawlmate_demo_site"

for bin in trawlmate trawlmate_demo_site; do
  if chroot "$chroot_dir" ldd "/usr/local/bin/$bin" | grep "not found"; then
    echo "check_image: $bin misses libraries in the run stage" >&2
    exit 1
  fi
done
echo "check_image: every library of the binaries is in the run stage"

# The image's command as its user, in a private network (the demo site shares it, as in compose).
as_user=(chroot --userspec=trawlmate:trawlmate "$chroot_dir" env -i HOME=/home/trawlmate
         PATH=/usr/local/bin:/usr/bin:/bin)
unshare -n bash -c '
  set -euo pipefail
  ip link set lo up
  "$@" trawlmate_demo_site >/dev/null 2>&1 &
  demo=$!
  (cd / && exec "$@" trawlmate docker) >"'"$chroot_dir"'/service.log" 2>&1 &
  service=$!
  trap "kill $demo $service 2>/dev/null || true" EXIT
  for _ in $(seq 100); do
    if (exec 3<>/dev/tcp/127.0.0.1/8888) 2>/dev/null; then break; fi
    sleep 0.2
  done
  request() {
    exec 3<>/dev/tcp/127.0.0.1/8888
    printf "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" "$1" >&3
    head -c 200 <&3 | head -1
  }
  request /ping | grep -q " 200 " || { echo "check_image: /ping failed" >&2; exit 1; }
  request "/task_excel?task_id=34&biz_id=2024025" | grep -q " 200 " ||
    { echo "check_image: the crawl failed" >&2; exit 1; }
' check "${as_user[@]}" || { cat "$chroot_dir/service.log" >&2; exit 1; }
ls "$chroot_dir/etc/app/excel/" | grep -q "^TaskId:34_BizId:2024025_.*\.xlsx$" ||
  { echo "check_image: no workbook was written" >&2; cat "$chroot_dir/service.log" >&2; exit 1; }
echo "check_image: the service runs as trawlmate, answers /ping and crawled the demo site into a workbook"
