#!/usr/bin/env bash
# router/vm/image.sh ARCH: makes what an emulated router of ARCH boots, in
# build/router-<arch>/vm/:
#
#   vmlinuz            Debian 12's kernel for the board (router/vm/lib.sh)
#   initramfs.cpio.gz  the boot loader's part: the router's busybox and the
#                      kernel modules for the disks, the flash and the
#                      network; its /init mounts the firmware read-only, the
#                      flash over it, and starts procd's init there
#   rom.squashfs       the firmware, read-only as on a router: busybox,
#                      OpenWrt's procd, ubusd, logd, uci and opkg
#                      (router/vm/userland.sh), OpenWrt's base scripts, and
#                      the settings of a freshly flashed router; no kelod,
#                      which comes as a package
#   flash.jffs2        an empty flash (8 MiB, 64 KiB erase blocks) for the
#                      overlay that keeps every change across reboots;
#                      router/vm/run.sh copies it for each new router
#
# The busybox is the router root's (router/busybox.config) with the applets
# a booting router needs besides (router/vm/busybox.config). It needs
# ARCH's router toolchain (router/build.sh ARCH builds it).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd -P)
# shellcheck source=../lib.sh
source router/lib.sh
# shellcheck source=../busybox.sh
source router/busybox.sh
# shellcheck source=lib.sh
source router/vm/lib.sh

arch=${1:-}
[[ -n $arch && $# == 1 ]] || router_die "usage: $0 ARCH"
vm_check_arch "$arch"
[[ $(id -u) == 0 ]] || router_die "needs root (device nodes, Debian packages)"
router/toolchain-cached.sh "$arch" ||
  router_die "$arch's toolchain is not built (router/build.sh $arch builds it)"
router_apt_install squashfs-tools mtd-utils cpio

out=$repo/build/router-$arch/vm
tp=${KELOD_THIRD_PARTY:-$repo/../shared/third_party}
base=$tp/openwrt-base-files
[[ -f $base/etc/rc.common ]] || router_die "no OpenWrt base files in $base"
mkdir -p "$out"

cat router/busybox.config router/vm/busybox.config >"$out/busybox.config"
bb=$(busybox_build "$arch" "$out/busybox.config")
ow=$(router/vm/userland.sh "$arch")
kernel=$(vm_kernel "$arch")
kver=$(ls "$kernel/lib/modules")

# The OpenWrt architecture names opkg accepts on this router: the first of
# the build's names (mipsel_24kc for mipsel).
pkgarch=$(router_openwrt_arches "$arch" | awk '{print $1}')

# install_busybox DIR: busybox and its applets' links in DIR.
install_busybox() {
  local link
  install -D -m 0755 "$bb/busybox" "$1/bin/busybox"
  while IFS= read -r link; do
    [[ -n $link && $link != /bin/busybox ]] || continue
    mkdir -p "$1${link%/*}"
    ln -sfn /bin/busybox "$1$link"
  done <"$bb/busybox.links"
}

# modules NAME...: the paths (under lib/modules/<ver>/) of the named modules
# and of those they depend on, each after its dependencies.
declare -A seen=()
modules() {
  local m f deps
  for m in "$@"; do
    [[ -z ${seen[$m]:-} ]] || continue
    seen[$m]=1
    f=$(cd "$kernel/lib/modules/$kver" && find kernel -name "$m.ko" | head -n 1)
    [[ -n $f ]] || router_die "no module $m in $kernel"
    deps=$(strings "$kernel/lib/modules/$kver/$f" | sed -n 's/^depends=//p' | tr , ' ')
    # shellcheck disable=SC2086
    [[ -z $deps ]] || modules $deps
    echo "$f"
  done
}

# --- the boot loader's part ------------------------------------------------
ir=$out/initramfs
rm -rf "$ir"
mkdir -p "$ir"/{dev,proc,sys,rom,overlay,new,lib/modules}
install_busybox "$ir"
mknod -m 600 "$ir/dev/console" c 5 1
: >"$ir/modules"
# The board's IDE disks (its PIIX4), the firmware's file system, the flash
# (an MTD device on the second disk), the overlay, the network card
# (pcnet32) and the LAN's bridge.
for f in $(modules ata_piix squashfs block2mtd jffs2 overlay pcnet32 bridge); do
  install -D -m 0644 "$kernel/lib/modules/$kver/$f" "$ir/lib/modules/${f##*/}"
  echo "${f##*/}" >>"$ir/modules"
done
cat >"$ir/init" <<'EOF'
#!/bin/sh
# The boot loader's part of the firmware: the firmware on the first disk
# (squashfs, read-only), the flash on the second (an MTD device of 64 KiB
# erase blocks, jffs2) as an overlay above it; then procd's init, as on a
# router whose kernel mounted its root. (The board's virtio disks fail to
# probe with this kernel; its IDE disks work.)
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# disk H:C:T:L: the disk at that SCSI address, once it has appeared: 0:0:0:0
# the firmware, 0:0:1:0 the flash, 1:0:0:0 the USB stick. The board's two
# IDE channels probe in parallel, so the sdX names come in either order.
disk() {
  n=0
  while [ $n -lt 100 ]; do
    for d in /sys/block/sd*; do
      [ -e "$d/device/scsi_device/$1" ] && { echo "/dev/${d##*/}"; return 0; }
    done
    sleep 0.1
    n=$((n + 1))
  done
  return 1
}
while read -r m; do
  case $m in
    block2mtd.ko)
      # The device is named through the module's parameter file: given to
      # insmod, this kernel's block2mtd ignores it.
      flash=$(disk 0:0:1:0)
      insmod /lib/modules/$m
      echo "$flash,65536" >/sys/module/block2mtd/parameters/block2mtd
      ;;
    *) insmod /lib/modules/$m ;;
  esac
done </modules
rom=$(disk 0:0:0:0)
mount -t squashfs -o ro "$rom" /rom || { echo "preinit: no firmware on $rom"; exec sh; }
if mount -t jffs2 -o noatime mtd0 /overlay; then
  echo "preinit: flash mounted on /overlay"
else
  echo "preinit: the flash cannot be mounted, changes last until power-off"
  mount -t tmpfs -o mode=0755 tmpfs /overlay
fi
mkdir -p /overlay/upper /overlay/work
mount -t overlay -o noatime,lowerdir=/rom,upperdir=/overlay/upper,workdir=/overlay/work \
  overlayfs:/overlay /new || { echo "preinit: no overlay"; exec sh; }
mount --move /rom /new/rom
mount --move /overlay /new/overlay
umount /dev /sys /proc
exec switch_root /new /sbin/init
EOF
chmod 0755 "$ir/init"
(cd "$ir" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -9n >"$out/initramfs.cpio.gz"

# --- the firmware ----------------------------------------------------------
rom=$out/rom
rm -rf "$rom"
mkdir -p "$rom"/{dev,proc,sys,tmp,rom,overlay,root,mnt,etc/config,etc/rc.d,etc/hotplug.d,etc/ssl/certs,usr/lib/opkg/info}
chmod 1777 "$rom/tmp"
chmod 0700 "$rom/root"
ln -s tmp "$rom/var"
install_busybox "$rom"
# OpenWrt's programs where OpenWrt puts them.
while read -r from to; do
  install -D -m 0755 "$ow/$from" "$rom/$to"
done <<'EOF'
sbin/init sbin/init
sbin/procd sbin/procd
sbin/askfirst sbin/askfirst
sbin/udevtrigger sbin/udevtrigger
sbin/ubusd sbin/ubusd
bin/ubus bin/ubus
sbin/logd sbin/logd
sbin/logread sbin/logread
sbin/validate_data sbin/validate_data
sbin/kmodloader sbin/kmodloader
bin/uci sbin/uci
bin/jshn usr/bin/jshn
bin/opkg-cl bin/opkg
EOF
install -D -m 0644 "$ow/share/libubox/jshn.sh" "$rom/usr/share/libubox/jshn.sh"
for f in etc/rc.common lib/functions.sh lib/functions/procd.sh \
  lib/functions/service.sh lib/config/uci.sh; do
  install -D -m 0644 "$base/$f" "$rom/$f"
done
chmod 0755 "$rom/etc/rc.common"
cp -a router/vm/files/. "$rom/"
sed -i "s/@PKGARCH@/$pkgarch/" "$rom/etc/opkg.conf"
for f in "$rom"/etc/init.d/*; do
  n=$(sed -n 's/^START=//p' "$f")
  ln -s "../init.d/${f##*/}" "$rom/etc/rc.d/S$n${f##*/}"
done
: >"$rom/etc/ssl/certs/ca-certificates.crt"
mkdir -p "$rom/lib/modules/$kver" "$rom/etc/modules-boot.d"
rm -f "$out/rom.squashfs"
mksquashfs "$rom" "$out/rom.squashfs" -comp xz -all-root -noappend -quiet >/dev/null

# --- an empty flash ----------------------------------------------------------
mkdir -p "$out/empty"
mkfs.jffs2 -l -e 64KiB --pad=$((8 << 20)) -d "$out/empty" -o "$out/flash.jffs2"
rmdir "$out/empty"
ln -sfn "$kernel/vmlinuz" "$out/vmlinuz"
printf '%s\n' "$kver" >"$out/kernel-version"
echo "router-vm: $out ($(du -k "$out/rom.squashfs" | cut -f1) KiB firmware," \
  "$(du -k "$out/initramfs.cpio.gz" | cut -f1) KiB boot part)" >&2
echo "$out"
