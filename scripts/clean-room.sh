#!/usr/bin/env bash
# scripts/clean-room.sh CMD [ARG...]
#
# Runs CMD as root in a fresh clone of this checkout's committed HEAD
# (/root/kelod, on its branch) inside a minimal Debian 12 root, as a newcomer
# would on a new machine: debootstrap's minbase of bookworm plus git, g++,
# cmake and make, with the bookworm, bookworm-updates and bookworm-security
# suites as apt sources; everything else CMD needs, the project's own scripts
# must install. The pinned third-party sources beside the checkout
# (../shared/third_party, or KELOD_THIRD_PARTY) appear read-only beside the
# clone, at /root/shared/third_party. For example:
#
#   scripts/clean-room.sh scripts/test.sh
#   scripts/clean-room.sh scripts/demo.sh --tour
#
# The root is built once, from the Debian archive (KELOD_CLEAN_ROOM_MIRROR,
# default http://deb.debian.org/debian), into /var/cache/kelod-clean-room
# (KELOD_CLEAN_ROOM_CACHE); delete its base-* directory to build it anew. Each
# run writes into a throw-away overlay above it, in its own mount and pid
# namespaces with fresh /proc, /sys, /dev, /dev/pts, /dev/shm and /tmp, so
# nothing changes on the host and nothing of one run is seen by the next. The
# network is the host's (apt needs it); the project's tests make their own
# network namespaces inside. The exit status is CMD's.
set -euo pipefail

if [[ ${1:-} != --inside ]]; then
  [[ $# -ge 1 ]] || { echo "usage: $0 CMD [ARG...]" >&2; exit 2; }
  [[ $(id -u) == 0 ]] || { echo "clean-room: needs root" >&2; exit 2; }
  src=$(cd "$(dirname "$0")/.." && pwd -P)
  cache=${KELOD_CLEAN_ROOM_CACHE:-/var/cache/kelod-clean-room}
  mirror=${KELOD_CLEAN_ROOM_MIRROR:-http://deb.debian.org/debian}
  security=${KELOD_CLEAN_ROOM_SECURITY:-http://deb.debian.org/debian-security}
  # A change of what the base holds gives it a new name, and so a new build.
  base=$cache/base-bookworm-1

  if [[ ! -d $base ]]; then
    echo "clean-room: building the Debian 12 root in $base (once)" >&2
    start=$SECONDS
    mkdir -p "$cache"
    # debootstrap itself, unpacked into the cache rather than installed.
    tools=$cache/tools
    if [[ ! -x $tools/usr/sbin/debootstrap ]]; then
      rm -rf "$tools" && mkdir -p "$tools"
      (cd "$tools" && apt-get download -qq debootstrap 2>/dev/null &&
        dpkg-deb -x debootstrap_*.deb .)
    fi
    command -v wget >/dev/null ||
      { echo "clean-room: debootstrap needs wget" >&2; exit 2; }
    rm -rf "$base.new"
    DEBOOTSTRAP_DIR=$tools/usr/share/debootstrap \
      "$tools/usr/sbin/debootstrap" --variant=minbase \
      --include=git,g++,cmake,make bookworm "$base.new" "$mirror" \
      >"$cache/debootstrap.log" 2>&1 ||
      { echo "clean-room: debootstrap failed, see $cache/debootstrap.log" >&2
        exit 1; }
    cat >"$base.new/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
    # Current security updates, as on a newly installed machine; then no
    # package lists, so the first apt-get update is the project's own.
    cp /etc/resolv.conf "$base.new/etc/resolv.conf"
    for fs in proc sys dev; do mount --bind "/$fs" "$base.new/$fs"; done
    chroot "$base.new" sh -c 'export DEBIAN_FRONTEND=noninteractive &&
      apt-get update -qq && apt-get -y -qq upgrade >/dev/null &&
      apt-get clean && rm -rf /var/lib/apt/lists/*' \
      >>"$cache/debootstrap.log" 2>&1 || rc=$?
    for fs in dev sys proc; do umount "$base.new/$fs"; done
    ((${rc:-0} == 0)) ||
      { echo "clean-room: upgrade failed, see $cache/debootstrap.log" >&2
        exit 1; }
    mv "$base.new" "$base"
    echo "clean-room: root built in $((SECONDS - start)) s" >&2
  fi

  run=$(mktemp -d "${TMPDIR:-/var/tmp}/kelod-clean-room.XXXXXX")
  trap 'rm -rf "$run"' EXIT
  rc=0
  unshare --mount --pid --fork --kill-child --propagation private \
    "$0" --inside "$base" "$run" "$src" "$@" || rc=$?
  exit "$rc"
fi

# Inside the new mount and pid namespaces.
shift
base=$1 run=$2 src=$3
shift 3
root=$run/root
mkdir -p "$run/upper" "$run/work" "$root"
mount -t overlay overlay \
  -o "lowerdir=$base,upperdir=$run/upper,workdir=$run/work" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
# A /dev of its own with the usual nodes bound from the host's.
mount -t tmpfs -o mode=0755,nosuid tmpfs "$root/dev"
for node in null zero full random urandom tty net/tun fuse; do
  [[ -e /dev/$node ]] || continue
  mkdir -p "$(dirname "$root/dev/$node")"
  touch "$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
mkdir -p "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
for i in 0:stdin 1:stdout 2:stderr; do
  ln -s "/proc/self/fd/${i%%:*}" "$root/dev/${i#*:}"
done
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The CA certificates this host adds for its network (an HTTPS proxy, say),
# so that the room reaches what the host reaches: ca-certificates puts them
# into the system bundle when a script installs it.
if compgen -G '/usr/local/share/ca-certificates/*' >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp -r /usr/local/share/ca-certificates/. \
    "$root/usr/local/share/ca-certificates/"
fi

# The clone: the committed HEAD of this checkout, from its repository.
origin=$(git -C "$src" rev-parse --path-format=absolute --git-common-dir)
commit=$(git -C "$src" rev-parse HEAD)
branch=$(git -C "$src" symbolic-ref -q --short HEAD || echo clean-room)
mkdir -p "$root/run/origin.git"
mount --bind -o ro "$origin" "$root/run/origin.git"
chroot "$root" git clone -q --no-checkout /run/origin.git /root/kelod
chroot "$root" git -C /root/kelod checkout -q -B "$branch" "$commit"
umount "$root/run/origin.git"
rmdir "$root/run/origin.git"
# The pinned third-party sources lie beside a clone (../shared/third_party),
# outside the repository: the room gets the host's, read-only, at that place.
third_party=${KELOD_THIRD_PARTY:-$src/../shared/third_party}
if [[ -d $third_party ]]; then
  mkdir -p "$root/root/shared/third_party"
  mount --bind -o ro "$third_party" "$root/root/shared/third_party"
fi

echo "clean-room: $branch at ${commit:0:12}: $*" >&2
# A clean environment, but for where the host's tools find their CA bundle.
env=(HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
for v in NODE_EXTRA_CA_CERTS SSL_CERT_FILE SSL_CERT_DIR; do
  [[ -n ${!v:-} ]] && env+=("$v=${!v}")
done
exec chroot "$root" /usr/bin/env -i "${env[@]}" \
  /bin/bash -c 'cd /root/kelod && exec "$@"' clean-room "$@"
