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
#                      (router/vm/userland.sh), OpenWrt's base scripts, the
#                      tests' agent-sock (router/vm/agent-sock.c), and
#                      the settings of a freshly flashed router; no kelod,
#                      which comes as a package
#   flash-empty.img    an empty flash (8 MiB) for the overlay that keeps
#                      every change across reboots: jffs2 of 64 KiB erase
#                      blocks on an MTD device (the Malta board), or ext4
#                      on a virtio disk (the ARM boards); router/vm/run.sh
#                      copies it for each new router
#
# The busybox is the router root's (router/busybox.config) with the applets
# a booting router needs besides (router/vm/busybox.config). It needs the
# router toolchain of ARCH's build (router/vm/lib.sh: vm_build_arch;
# router/build.sh builds it).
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
build=$(vm_build_arch "$arch")
board=$(vm_board "$arch")
[[ $(id -u) == 0 ]] || router_die "needs root (device nodes, Debian packages)"
router/toolchain-cached.sh "$build" ||
  router_die "$build's toolchain is not built (router/build.sh $build builds it)"
router_apt_install squashfs-tools mtd-utils cpio e2fsprogs

out=$repo/build/router-$arch/vm
tp=${KELOD_THIRD_PARTY:-$repo/../shared/third_party}
base=$tp/openwrt-base-files
[[ -f $base/etc/rc.common ]] || router_die "no OpenWrt base files in $base"
mkdir -p "$out"

cat router/busybox.config router/vm/busybox.config >"$out/busybox.config"
bb=$(busybox_build "$build" "$out/busybox.config")
ow=$(router/vm/userland.sh "$build")
kernel=$(vm_kernel "$arch")
kver=$(ls "$kernel/lib/modules")

# The OpenWrt architecture name opkg accepts on this router.
pkgarch=$(vm_pkgarch "$arch")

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
# and of those they depend on, each after its dependencies; nothing for
# those built into the kernel.
declare -A seen=()
modules() {
  local m f deps
  for m in "$@"; do
    [[ -z ${seen[$m]:-} ]] || continue
    seen[$m]=1
    # A module's file may spell its name's _ as -.
    f=$(cd "$kernel/lib/modules/$kver" && find kernel -name "$m.ko" -o -name "${m//_/-}.ko" | head -n 1)
    if [[ -z $f ]]; then
      grep -qE "/($m|${m//_/-})\.ko\$" "$kernel/lib/modules/$kver/modules.builtin" && continue
      router_die "no module $m in $kernel"
    fi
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
# The board's disks, the firmware's file system, the flash's, the overlay,
# the network card and the LAN's bridge. The Malta: IDE disks (its PIIX4),
# the flash an MTD device on the second disk, a pcnet32 card (and an e1000
# for the LAN port). The ARM
# boards: virtio-mmio disks and network card. The Pi: USB disks and a USB
# network card (CDC Ethernet) behind its USB controller (built in). ext4
# needs the crc32c checksum at mount time.
case $board in
  ide) wanted=(ata_piix squashfs block2mtd jffs2 overlay pcnet32 e1000 bridge) ;;
  virtio) wanted=(virtio_mmio virtio_blk squashfs crc32c_generic ext4 overlay virtio_net bridge) ;;
  usb) wanted=(usb_storage sd_mod squashfs crc32c_generic ext4 overlay cdc_ether bridge) ;;
esac
# The tun devices that the tests make in the router
# (tests/daemon/test_probes.py); no dummy driver, whose dummy0 would be one
# more interface of every router (the tests make port-less bridges instead).
wanted+=(tun)
echo "$board" >"$ir/board"
for f in $(modules "${wanted[@]}"); do
  install -D -m 0644 "$kernel/lib/modules/$kver/$f" "$ir/lib/modules/${f##*/}"
  echo "${f##*/}" >>"$ir/modules"
done
cat >"$ir/init" <<'EOF'
#!/bin/sh
# The boot loader's part of the firmware: the firmware on the first disk
# (squashfs, read-only), the flash on the second as an overlay above it;
# then procd's init, as on a router whose kernel mounted its root. The
# Malta's flash is an MTD device of 64 KiB erase blocks with jffs2 (its
# virtio disks fail to probe with this kernel; its IDE disks work); the ARM
# boards' flash is an ext4 disk.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
board=$(cat /board)
# A board without a clock that keeps time gets it from the emulator.
for a in $(cat /proc/cmdline); do
  case $a in vm_clock=*) date -s "@${a#vm_clock=}" >/dev/null ;; esac
done
# disk ROLE: the disk of ROLE (rom, flash, usb), once it has appeared. IDE:
# the firmware at SCSI address 0:0:0:0, the flash at 0:0:1:0, the USB stick
# at 1:0:0:0 (the two channels probe in parallel, so the sdX names come in
# either order). virtio: the disk whose serial is ROLE. USB: the disk whose
# USB device's serial number is ROLE.
disk() {
  case $1 in rom) a=0:0:0:0 ;; flash) a=0:0:1:0 ;; usb) a=1:0:0:0 ;; esac
  n=0
  while [ $n -lt 100 ]; do
    for d in /sys/block/sd* /sys/block/vd*; do
      case $board in
        ide) [ -e "$d/device/scsi_device/$a" ] ;;
        virtio) [ "$(cat "$d/serial" 2>/dev/null)" = "$1" ] ;;
        usb) [ "$(cat "$d/device/../../../../serial" 2>/dev/null)" = "$1" ] ;;
      esac && { echo "/dev/${d##*/}"; return 0; }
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
      flash=$(disk flash)
      insmod /lib/modules/$m
      echo "$flash,65536" >/sys/module/block2mtd/parameters/block2mtd
      ;;
    *) insmod /lib/modules/$m ;;
  esac
done </modules
rom=$(disk rom)
mount -t squashfs -o ro "$rom" /rom || { echo "preinit: no firmware on $rom"; exec sh; }
case $board in
  ide) mount -t jffs2 -o noatime mtd0 /overlay ;;
  *) mount -t ext4 -o noatime "$(disk flash)" /overlay ;;
esac
if [ $? = 0 ]; then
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
# What the tests' agent needs and busybox lacks (a connection from a chosen
# address, a port held by a listener, a tun device): router/vm/agent-sock.c,
# static, built with the same toolchain.
tc=$(router_toolchain_build "$build")
triple=$(router_triple "$build")
"$tc/bin/$triple-cc" -static -Os -Wall -Wextra -Werror -o "$out/agent-sock" router/vm/agent-sock.c
"$tc/bin/$triple-strip" "$out/agent-sock"
if [[ $build == mipsel ]]; then
  router/mips-fpu-scan.sh "$out/agent-sock" || router_die "agent-sock holds FPU instructions"
fi
install -D -m 0755 "$out/agent-sock" "$rom/usr/bin/agent-sock"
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
# apk where the firmware has it (router/vm/userland.sh: APK_ARCHES), as
# OpenWrt 25.12 puts it, with the router's architecture.
if [[ -x $ow/bin/apk ]]; then
  install -D -m 0755 "$ow/bin/apk" "$rom/usr/bin/apk"
  mkdir -p "$rom/etc/apk/keys"
  echo "$pkgarch" >"$rom/etc/apk/arch"
fi
for f in etc/rc.common lib/functions.sh lib/functions/procd.sh \
  lib/functions/service.sh lib/config/uci.sh; do
  install -D -m 0644 "$base/$f" "$rom/$f"
done
chmod 0755 "$rom/etc/rc.common"
cp -a router/vm/files/. "$rom/"
echo "$board" >"$rom/etc/board"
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
rm -f "$out/flash-empty.img" "$out/flash.jffs2"
case $board in
  ide)
    mkdir -p "$out/empty"
    mkfs.jffs2 -l -e 64KiB --pad=$((8 << 20)) -d "$out/empty" -o "$out/flash-empty.img"
    rmdir "$out/empty"
    ;;
  virtio | usb)
    truncate -s 8M "$out/flash-empty.img"
    mkfs.ext4 -q -F -E root_owner=0:0 "$out/flash-empty.img"
    ;;
esac
ln -sfn "$kernel/vmlinuz" "$out/vmlinuz"
rm -f "$out/board.dtb"
if [[ -n $(vm_dtb "$arch") ]]; then
  cp "$kernel/$(vm_dtb "$arch")" "$out/board.dtb"
fi
if [[ $arch == armv6 ]]; then
  # The Pi's PM block (its watchdog and power domains) is switched off:
  # its power domains' registers are not emulated (the driver's first read
  # of them faults and the kernel dies), and with its watchdog procd's init
  # never gets past its start. The router has no hardware watchdog then,
  # which procd allows.
  router_apt_install device-tree-compiler
  node=$(fdtget -l "$out/board.dtb" /soc | grep '^watchdog@' | head -n 1)
  [[ -n $node ]] || router_die "no PM block in $(vm_dtb "$arch")"
  fdtput -t s "$out/board.dtb" "/soc/$node" status disabled
fi
printf '%s\n' "$kver" >"$out/kernel-version"
echo "router-vm: $out ($(du -k "$out/rom.squashfs" | cut -f1) KiB firmware," \
  "$(du -k "$out/initramfs.cpio.gz" | cut -f1) KiB boot part)" >&2
echo "$out"
