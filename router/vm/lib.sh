# shellcheck shell=bash
# Shared by the scripts of router/vm/ (sourced after router/lib.sh, not
# run): which emulated board serves each router CPU, and the Linux kernel
# it boots, taken from Debian 12's own binary packages.
#
# The kernel comes through a private apt configuration under
# $ROUTER_CACHE/vm/apt (its own package lists for the guest's Debian
# architecture, signatures checked against Debian's archive keyring as apt
# does by default), so the host's apt state and architectures stay as they
# are.

VM_CACHE=$ROUTER_CACHE/vm

# The emulated routers, by the name router/vm/ gives each: the CPU of a
# router family on a board qemu emulates with Debian 12's own kernel for it.
VM_ARCHES=(mipsel armv6 armv7 armv7-novfp aarch64)

# vm_check_arch ARCH: fails unless router/vm/ can boot ARCH's router.
vm_check_arch() {
  local a
  for a in "${VM_ARCHES[@]}"; do [[ $1 == "$a" ]] && return 0; done
  router_die "no emulated router '$1' (one of: ${VM_ARCHES[*]})"
}

# vm_build_arch ARCH: the router build (router/build.sh) whose kelod and
# tools the router runs: one soft-float ARMv5TE build serves every 32-bit
# ARM core.
vm_build_arch() {
  case $1 in
    armv6 | armv7 | armv7-novfp) echo arm ;;
    *) echo "$1" ;;
  esac
}

# vm_guests BUILD: the emulated routers that run the router build BUILD,
# and the qemu-user CPU model (router_qemu_cpus) each one stands for, as
# ROUTER:MODEL (no model: the router adds a CPU qemu-user is not run with).
vm_guests() {
  case $1 in
    mipsel) echo mipsel:24KEc ;;
    arm) echo armv6: armv7:cortex-a7 armv7-novfp:cortex-a9,vfp=off,neon=off ;;
    aarch64) echo aarch64:cortex-a53 ;;
  esac
}

# vm_pkgarch ARCH: the OpenWrt package architecture of such a router, one
# of the build's (router_openwrt_arches): an MT7621 or MT7628, an ARM1176
# with VFP (BCM2835), a Cortex-A7 with NEON (IPQ40xx, MT7623), a Cortex-A53
# (IPQ807x, MT7622, MT7981).
vm_pkgarch() {
  case $1 in
    mipsel) echo mipsel_24kc ;;
    armv6) echo arm_arm1176jzf-s_vfp ;;
    armv7) echo arm_cortex-a7_neon-vfpv4 ;;
    armv7-novfp) echo arm_cortex-a9 ;;
    aarch64) echo aarch64_cortex-a53 ;;
  esac
}

# vm_debian_arch ARCH: Debian's name of the guest kernel's architecture.
vm_debian_arch() {
  case $1 in
    mipsel) echo mipsel ;;
    armv6) echo armel ;;
    armv7 | armv7-novfp) echo armhf ;;
    aarch64) echo arm64 ;;
  esac
}

# vm_qemu_package ARCH: Debian's package of the system emulator.
vm_qemu_package() {
  case $1 in
    mipsel) echo qemu-system-mips ;;  # holds qemu-system-mipsel
    armv6 | armv7 | armv7-novfp | aarch64) echo qemu-system-arm ;;  # holds qemu-system-aarch64
  esac
}

# vm_kernel_flavour ARCH: the meta-package whose dependency names the
# current kernel package (versions move with every point release).
vm_kernel_flavour() {
  case $1 in
    # The Malta board's MIPS32r2 kernel; it boots on a 24Kc (no FPU) and
    # carries the kernel's FPU emulator, which counts what it emulates.
    mipsel) echo linux-image-4kc-malta ;;
    # The Raspberry Pi kernel for the ARM1176 of the first Pis, whose
    # board qemu emulates.
    armv6) echo linux-image-rpi ;;
    # The multiplatform ARMv7 kernel (not LPAE: the board keeps its devices
    # below 4 GiB) and the generic arm64 one, both with the board's
    # virtio-mmio devices.
    armv7 | armv7-novfp) echo linux-image-armmp ;;
    aarch64) echo linux-image-arm64 ;;
  esac
}

# vm_board ARCH: how the router's disks are attached: "ide" (the Malta's
# PIIX4: the flash is an MTD device with jffs2, as on a router's NOR or
# NAND), "virtio" (virtio-mmio disks named by their serial) or "usb" (the
# Pi's USB storage, named by their USB serial number); on the latter two
# the flash is ext4, as on a router whose flash is an eMMC.
vm_board() {
  case $1 in
    mipsel) echo ide ;;
    armv6) echo usb ;;
    *) echo virtio ;;
  esac
}

# vm_dtb ARCH: the device tree of the kernel package that the board boots
# with, or nothing when qemu makes the board's own.
vm_dtb() {
  case $1 in
    armv6) echo bcm2835-rpi-zero.dtb ;;
    # The Versatile Express board with its Cortex-A9 tile; qemu adds the
    # board's virtio-mmio devices to it.
    armv7-novfp) echo vexpress-v2p-ca9.dtb ;;
  esac
}

vm_apt_opts() {
  local d=$VM_CACHE/apt/$1
  echo "-o Dir::Etc::SourceList=$d/sources.list -o Dir::Etc::SourceParts=$d/sources.list.d" \
    "-o Dir::Etc::PreferencesParts=$d/preferences.d -o Dir::State::Lists=$d/lists" \
    "-o Dir::Cache=$d/cache -o Dir::State::status=/dev/null" \
    "-o APT::Architecture=$1 -o APT::Architectures::=$1" \
    "-o Debug::NoLocking=1 -o APT::Sandbox::User=root"
}

# vm_apt_update DEBARCH: the private package lists of DEBARCH, from the
# Debian 12 entries this machine's apt already uses (router_src_lines and
# router_src_stanzas give them with the keys each is checked with), signed
# as usual.
vm_apt_update() {
  local a=$1 d=$VM_CACHE/apt/$1
  mkdir -p "$d/lists/partial" "$d/cache/archives/partial" "$d/preferences.d" \
    "$d/sources.list.d"
  # The binary entries again, for the guest's architecture.
  router_src_lines | sed -E "s/^deb-src \[/deb [arch=$a /; t; s/^deb-src /deb [arch=$a] /" \
    >"$d/sources.list"
  router_src_stanzas | sed -E "s/^Types: deb-src$/Types: deb\nArchitectures: $a/" \
    >"$d/sources.list.d/debian12.sources"
  [[ -s $d/sources.list || -s $d/sources.list.d/debian12.sources ]] ||
    router_die "no Debian 12 entry in /etc/apt/sources*"
  # shellcheck disable=SC2046
  apt-get $(vm_apt_opts "$a") update -qq || router_die "apt-get update for $a failed"
}

# vm_kernel ARCH: prints the directory holding ARCH's guest kernel
# (vmlinuz) and its modules (lib/modules/<version>/), unpacked from the
# newest kernel package the flavour's meta-package names, fetching it the
# first time. VM_KERNEL_REFRESH=1 asks the archive again for a newer one.
vm_kernel() {
  local arch=$1 a meta pkg dir tmp deb
  a=$(vm_debian_arch "$arch")
  meta=$(vm_kernel_flavour "$arch")
  # A kernel package serves two routers (armv7 and armv7-novfp): one
  # unpacked for the other lacks this board's device tree and is unpacked
  # again.
  vm_kernel_ready() {
    [[ -f $1/.done && ( -z $(vm_dtb "$arch") || -f $1/$(vm_dtb "$arch") ) ]]
  }
  if [[ ${VM_KERNEL_REFRESH:-} != 1 && -f $VM_CACHE/$arch-kernel ]]; then
    dir=$(cat "$VM_CACHE/$arch-kernel")
    vm_kernel_ready "$dir" && { echo "$dir"; return 0; }
  fi
  router_apt_install apt dpkg >&2
  vm_apt_update "$a" >&2
  # shellcheck disable=SC2046
  pkg=$(apt-cache $(vm_apt_opts "$a") depends "$meta" 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^ ]*\).*/\1/p' | head -n 1)
  [[ -n $pkg ]] || router_die "$meta names no kernel package"
  dir=$VM_CACHE/$pkg
  if ! vm_kernel_ready "$dir"; then
    echo "router-vm: fetching $pkg ($a)" >&2
    tmp=$VM_CACHE/.fetch-$pkg.$$
    rm -rf "$tmp" "$dir"
    mkdir -p "$tmp"
    # shellcheck disable=SC2046
    (cd "$tmp" && apt-get $(vm_apt_opts "$a") download -qq "$pkg:$a" >&2) ||
      router_die "apt-get download $pkg failed"
    deb=$(find "$tmp" -maxdepth 1 -name '*.deb' | head -n 1)
    mkdir -p "$tmp/x"
    dpkg-deb -x "$deb" "$tmp/x"
    mkdir -p "$dir"
    cp "$tmp"/x/boot/vmlinu* "$dir/vmlinuz"
    if [[ -n $(vm_dtb "$arch") ]]; then
      cp "$tmp"/x/usr/lib/linux-image-*/"$(vm_dtb "$arch")" "$dir/" ||
        router_die "$pkg has no $(vm_dtb "$arch")"
    fi
    mv "$tmp/x/lib" "$dir/lib"
    rm -rf "$tmp"
    touch "$dir/.done"
  fi
  echo "$dir" >"$VM_CACHE/$arch-kernel"
  echo "$dir"
}
