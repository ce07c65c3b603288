# Shared by the router scripts (sourced, not run): the router CPUs, their
# toolchains (router/toolchain.sh), and Debian 12's own source
# packages fetched into a cache outside the checkout.
#
# The sources come through a private apt configuration (its own deb-src
# entries, its own package lists and archive cache under the cache
# directory) made from the Debian archive this machine's apt already uses,
# with the same signature checks; the host's apt state is left as it is.

ROUTER_CACHE=${KELOD_ROUTER_CACHE:-/var/cache/kelod-router}
ROUTER_ARCHES=(x86_64 aarch64 arm mipsel)

router_die() { echo "${0##*/}: $*" >&2; exit 1; }

# router_triple ARCH: the target triple of ARCH's router toolchain
# (router/toolchain.sh): musl for every CPU.
router_triple() { router_llvm_target "$1"; }

# router_openwrt_arches ARCH: the OpenWrt package architectures (the names
# opkg and apk match a package's against, exactly) whose routers run ARCH's
# kelod. router/release.sh writes one .ipk and one .apk for each; this
# table is the only place that says which build serves which name.
router_openwrt_arches() {
  case $1 in
    # Every 64-bit x86 router; the build assumes nothing beyond x86-64.
    x86_64) echo x86_64 ;;
    # ARMv8-A without extensions; -generic covers the rest of the
    # 64-bit ARM targets (Cortex-A53 of most routers, A72 and A76 of the
    # faster ones).
    aarch64) echo aarch64_generic aarch64_cortex-a53 aarch64_cortex-a72 \
      aarch64_cortex-a76 ;;
    # ARMv5TE, soft float: the ARM926 (arm_arm926ej-s) and the Kirkwood's
    # Feroceon (arm_xscale), the ARMv6 ARM1176 and ARM11 MPCore, and every
    # ARMv7 core, with or without VFP and NEON (the Cortex-A9 of
    # arm_cortex-a9 has neither). Not the ARMv4 FA526 (arm_fa526).
    arm) echo arm_arm926ej-s arm_xscale arm_arm1176jzf-s_vfp arm_mpcore \
      arm_cortex-a5_vfpv4 arm_cortex-a7 arm_cortex-a7_neon-vfpv4 \
      arm_cortex-a8_vfpv3 arm_cortex-a9 arm_cortex-a9_neon arm_cortex-a9_vfpv3-d16 \
      arm_cortex-a15_neon-vfpv4 ;;
    # 32-bit little-endian MIPS: 24Kc, 74Kc and 1004Kc cores and plain
    # MIPS32; the build is MIPS32 release 1 with soft float, since their
    # OpenWrt kernels emulate no FPU and many of the cores have none. It
    # uses no FPU, so the 24Kf (mipsel_24kc_24kf, which has one) runs it too.
    mipsel) echo mipsel_24kc mipsel_24kc_24kf mipsel_74kc mipsel_mips32 ;;
    *) router_die "unknown arch '$1' (one of: ${ROUTER_ARCHES[*]})" ;;
  esac
}

# router_qemu ARCH: the qemu-user binary that runs ARCH's programs, or
# nothing for the build machine's own CPU.
router_qemu() {
  case $1 in
    x86_64) ;;
    aarch64) echo qemu-aarch64-static ;;
    arm) echo qemu-arm-static ;;
    mipsel) echo qemu-mipsel-static ;;
  esac
}

# router_qemu_cpus ARCH: the qemu CPU models of the router SoCs that ARCH's
# build serves, the weakest first: mipsel the MT7628's 24KEc (no FPU, as
# the MT7621's 1004Kc); ARM the ARMv5 ARM926, a Cortex-A9 without VFP and
# NEON (Broadcom Northstar) and a Cortex-A7; aarch64 the Cortex-A53.
# Nothing for x86_64, which runs natively.
router_qemu_cpus() {
  case $1 in
    x86_64) ;;
    aarch64) echo cortex-a53 ;;
    arm) echo "arm926 cortex-a9,vfp=off,neon=off cortex-a7" ;;
    mipsel) echo 24KEc ;;
  esac
}

ROUTER_BINFMT=/proc/sys/fs/binfmt_misc
# Where Debian's qemu-user-static puts its registration lines.
ROUTER_BINFMT_CONF=/usr/lib/binfmt.d

# The binfmt_misc entry name and Debian's registration line of ARCH's qemu.
router_binfmt_name() {
  case $1 in
    aarch64) echo qemu-aarch64 ;;
    arm) echo qemu-arm ;;
    mipsel) echo qemu-mipsel ;;
  esac
}

# What router_binfmt_register changed, undone in reverse order by
# router_binfmt_restore: "mount" (binfmt_misc was mounted), or the name of
# an entry, with its former registration line and state (enabled or
# disabled) in ROUTER_BINFMT_LINE and ROUTER_BINFMT_STATE; no line when
# there was no such entry.
ROUTER_BINFMT_UNDO=()
declare -gA ROUTER_BINFMT_LINE=() ROUTER_BINFMT_STATE=()

# router_binfmt_line NAME: the registration line that makes again the
# binfmt_misc entry NAME whose status (the text of its file) is on standard
# input: magic and mask written byte by byte as \xHH, so that no byte of
# them can end a field.
router_binfmt_line() {
  awk -v name="$1" '
    function bytes(h,   out, i) {
      for (i = 1; i < length(h); i += 2) out = out "\\x" substr(h, i, 2)
      return out
    }
    /^interpreter / { interp = substr($0, 13) }
    /^flags:/ { flags = substr($0, 7); sub(/^ /, "", flags) }
    /^offset / { offset = $2 }
    /^magic / { magic = $2 }
    /^mask / { mask = $2 }
    /^extension / { ext = substr($0, 12) }
    END {
      if (ext != "") printf ":%s:E::%s::%s:%s\n", name, ext, interp, flags
      else printf ":%s:M:%s:%s:%s:%s:%s\n", name, offset, bytes(magic), \
        bytes(mask), interp, flags
    }'
}

# router_at_exit CMD: runs CMD when the script ends (bash runs the EXIT
# trap on a signal that ends it too), after what it already runs then.
router_at_exit() {
  local old
  old=$(trap -p EXIT)
  old=${old#trap -- }
  old=${old% EXIT}
  eval "old=${old:-''}"
  trap -- "${old:+$old; }$1" EXIT
}

# router_binfmt_register ARCH: makes the kernel run ARCH's programs with
# Debian's qemu-user-static interpreter, registered with the F flag (the
# kernel opens the interpreter at registration, so a program that ARCH's
# programs start runs too, inside a root where no qemu lies). What it
# changes is put back when the script ends (router_binfmt_restore): the
# host's own entry, or none, as before.
router_binfmt_register() {
  local name entry line flags
  name=$(router_binfmt_name "$1")
  entry=$ROUTER_BINFMT/$name
  router_apt_install qemu-user-static
  ((${#ROUTER_BINFMT_UNDO[@]})) || router_at_exit router_binfmt_restore
  if [[ ! -f $ROUTER_BINFMT/register ]]; then
    mount -t binfmt_misc binfmt_misc "$ROUTER_BINFMT" \
      || router_die "cannot mount binfmt_misc on $ROUTER_BINFMT"
    ROUTER_BINFMT_UNDO+=(mount)
  fi
  if [[ -f $entry ]]; then
    flags=$(sed -n 's/^flags: //p' "$entry")
    if grep -qx enabled "$entry" && [[ $flags == *F* ]]; then return; fi
    # Registered without F (or disabled): again, the host's kept.
    if [[ ! -v ROUTER_BINFMT_LINE[$name] ]]; then
      ROUTER_BINFMT_LINE[$name]=$(router_binfmt_line "$name" <"$entry")
      ROUTER_BINFMT_STATE[$name]=$(head -n 1 "$entry")
      ROUTER_BINFMT_UNDO+=("$name")
    fi
    echo -1 >"$entry"
  elif [[ ! -v ROUTER_BINFMT_LINE[$name] ]]; then
    ROUTER_BINFMT_LINE[$name]=
    ROUTER_BINFMT_UNDO+=("$name")
  fi
  line=$(cat "$ROUTER_BINFMT_CONF/$name.conf") \
    || router_die "qemu-user-static has no $ROUTER_BINFMT_CONF/$name.conf"
  # Debian's flags, with F whatever they are.
  flags=${line##*:}
  [[ $flags == *F* ]] || line+=F
  printf '%s' "$line" >"$ROUTER_BINFMT/register"
}

# router_binfmt_restore: undoes what router_binfmt_register changed, the
# last change first; says what it could not put back.
router_binfmt_restore() {
  local i what entry
  for ((i = ${#ROUTER_BINFMT_UNDO[@]} - 1; i >= 0; i--)); do
    what=${ROUTER_BINFMT_UNDO[i]}
    if [[ $what == mount ]]; then
      umount "$ROUTER_BINFMT" || echo "router: cannot unmount $ROUTER_BINFMT" >&2
      continue
    fi
    entry=$ROUTER_BINFMT/$what
    if [[ -f $entry ]]; then echo -1 >"$entry"; fi
    [[ -n ${ROUTER_BINFMT_LINE[$what]} ]] || continue
    printf '%s' "${ROUTER_BINFMT_LINE[$what]}" >"$ROUTER_BINFMT/register" \
      || echo "router: cannot register $what again: ${ROUTER_BINFMT_LINE[$what]}" >&2
    if [[ ${ROUTER_BINFMT_STATE[$what]} == disabled ]]; then echo 0 >"$entry"; fi
  done
  ROUTER_BINFMT_UNDO=()
  ROUTER_BINFMT_LINE=()
  ROUTER_BINFMT_STATE=()
}

# router_check_arches ARCH...: fails on a name that is not a router CPU.
router_check_arches() {
  local a
  for a in "$@"; do router_triple "$a" >/dev/null; done
}

# router_apt_install PKG...: installs the Debian packages that are missing.
router_apt_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' \
      || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "router: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# router_toolchain ARCH: builds ARCH's toolchain unless it is cached and puts
# its tools (<triple>-cc, <triple>-c++, <triple>-ar ...) first on PATH.
router_toolchain() {
  local tc
  tc=$(router_toolchain_build "$1") || exit 1
  case ":$PATH:" in
    *":$tc/bin:"*) ;;
    *) PATH=$tc/bin:$PATH ;;
  esac
  export PATH
}

# The private apt configuration's own deb-src entries, made from this
# machine's Debian 12 entries (ROUTER_APT_ETC: its sources.list, and
# sources.list.d's one-line .list and deb822 .sources files). Each keeps
# the keys its archive is checked with (signed-by, Signed-By, or else
# apt's trusted keyrings); the options that let an unsigned or badly signed
# archive through (trusted, allow-insecure, allow-weak,
# allow-downgrade-to-insecure) are dropped, so an archive that fails its
# signature check gives no source.
ROUTER_APT_ETC=/etc/apt

# router_src_lines: the one-line deb-src entries of the one-line "deb"
# entries of Debian 12's suites.
router_src_lines() {
  local f
  for f in "$ROUTER_APT_ETC/sources.list" "$ROUTER_APT_ETC"/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    awk '$1 != "deb" { next }
      {
        opts = ""; i = 2
        if ($2 ~ /^\[/) {
          s = ""
          for (; i <= NF; i++) { s = s " " $i; if ($i ~ /\]$/) { i++; break } }
          gsub(/^ *\[ *| *\] *$/, "", s)
          n = split(s, o, " ")
          for (k = 1; k <= n; k++)
            if (tolower(o[k]) !~ /^(trusted|allow-insecure|allow-weak|allow-downgrade-to-insecure)=/)
              opts = opts " " o[k]
        }
        if ($(i + 1) !~ /^bookworm/) next
        comps = ""
        for (k = i + 2; k <= NF && $k !~ /^#/; k++) comps = comps " " $k
        printf "deb-src%s %s %s%s\n", (opts == "" ? "" : " [" substr(opts, 2) "]"),
          $i, $(i + 1), comps
      }' "$f"
  done
}

# router_src_stanzas: the deb822 deb-src stanzas of the enabled "deb"
# stanzas of Debian 12's suites, every other field (an inline Signed-By key
# among them) as it is.
router_src_stanzas() {
  local f
  for f in "$ROUTER_APT_ETC"/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; suites = ""; enabled = "yes"
        for (i = 1; i <= NF; i++) {
          k = tolower($i)
          if (k ~ /^types:/) types = substr($i, 7)
          if (k ~ /^suites:/) suites = substr($i, 8)
          if (k ~ /^enabled:/) { enabled = k; gsub(/^enabled:|[ \t]/, "", enabled) }
        }
        if (enabled == "no" || (" " types " ") !~ /[ \t]deb[ \t]/) next
        n = split(suites, s, " "); keep = ""
        for (a = 1; a <= n; a++) if (s[a] ~ /^bookworm/) keep = keep " " s[a]
        if (keep == "") next
        skip = 0
        for (i = 1; i <= NF; i++) {
          k = tolower($i)
          if ($i ~ /^[ \t]/) { if (!skip) print $i; continue }  # a field goes on
          skip = k ~ /^(trusted|allow-insecure|allow-weak|allow-downgrade-to-insecure):/
          if (skip) continue
          if (k ~ /^types:/) print "Types: deb-src"
          else if (k ~ /^suites:/) print "Suites:" keep
          else print $i
        }
        print ""
      }' "$f"
  done
}

# The private apt options for source packages: signatures checked with the
# keys each entry names, or the keyrings of ROUTER_APT_ETC.
router_apt_opts() {
  local d=$ROUTER_CACHE/apt-signed
  echo "-o Dir::Etc::SourceList=$d/sources.list -o Dir::Etc::SourceParts=$d/sources.list.d" \
    "-o Dir::Etc::Trusted=$ROUTER_APT_ETC/trusted.gpg" \
    "-o Dir::Etc::TrustedParts=$ROUTER_APT_ETC/trusted.gpg.d" \
    "-o Dir::State::Lists=$d/lists -o Dir::Cache=$d/cache" \
    "-o Debug::NoLocking=1 -o APT::Sandbox::User=root"
}

# router_src_update: the private deb-src lists, read once per cache; fails
# when an archive's signature does not check out.
router_src_update() {
  local d=$ROUTER_CACHE/apt-signed
  [[ -f $d/updated ]] && return 0
  router_apt_install dpkg-dev
  mkdir -p "$d/lists/partial" "$d/cache/archives/partial" "$d/sources.list.d"
  router_src_lines >"$d/sources.list"
  router_src_stanzas >"$d/sources.list.d/debian12.sources"
  [[ -s $d/sources.list || -s $d/sources.list.d/debian12.sources ]] ||
    router_die "no Debian 12 entry in $ROUTER_APT_ETC/sources*"
  # shellcheck disable=SC2046
  apt-get $(router_apt_opts) update -qq ||
    router_die "apt-get update of the deb-src lists failed (is every archive signed with a key this machine trusts?)"
  touch "$d/updated"
}

# router_src_versions PKG: the versions of source package PKG in Debian
# 12's suites (security updates included), newest first.
router_src_versions() {
  router_src_update
  # shellcheck disable=SC2046
  apt-cache $(router_apt_opts) showsrc "$1" 2>/dev/null \
    | sed -n 's/^Version: //p' | sort -Vr | uniq
}

# router_source PKG: prints the directory of the unpacked, patched source of
# Debian 12's PKG, fetching and unpacking it into the cache the first time.
# The newest version whose files the archive holds is taken (a mirror may
# list a security update before it carries its files).
router_source() {
  local pkg=$1 ver dir tmp unpacked
  for ver in $(router_src_versions "$pkg"); do
    dir=$ROUTER_CACHE/src/$pkg-${ver//:/_}
    if [[ -f $dir/.unpacked ]]; then echo "$dir"; return 0; fi
    tmp=$ROUTER_CACHE/src/.fetch-$pkg.$$
    rm -rf "$tmp" "$dir"
    mkdir -p "$tmp"
    # shellcheck disable=SC2046
    if ! (cd "$tmp" && apt-get $(router_apt_opts) source -qq "$pkg=$ver" >/dev/null 2>&1); then
      echo "router: $pkg $ver is not in the archive, trying an older version" >&2
      rm -rf "$tmp"
      continue
    fi
    unpacked=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    [[ -n $unpacked ]] || { rm -rf "$tmp"; continue; }
    mv "$unpacked" "$dir"
    rm -rf "$tmp"
    touch "$dir/.unpacked"
    echo "$dir"
    return 0
  done
  echo "router: no source of '$pkg' could be fetched from the Debian 12 archive" >&2
  return 1
}

# shellcheck source=toolchain.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/toolchain.sh"
