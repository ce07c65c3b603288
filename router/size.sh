#!/usr/bin/env bash
# router/size.sh ARCH: what each part of build/router-<arch>/kelod costs.
# Relinks kelod from the build's objects with a link map (unstripped, which
# changes no kept section's size) and sums the bytes of the sections in the
# binary by the library they came from (router/link-map-parts.py), beside
# the size of the real, stripped binary. Run router/build.sh ARCH
# first.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib.sh
source router/lib.sh
arch=${1:?usage: router/size.sh ARCH}
router_check_arches "$arch"
dir=build/router-$arch
[[ -x $dir/kelod ]] || router_die "no $dir/kelod (router/build.sh $arch)"
router_toolchain "$arch"
triple=$(router_triple "$arch")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mapfile -t objects < <(cd "$dir" && find CMakeFiles/kelod.dir -name '*.o' | sort)
# kelod's own link flags in the build (router/toolchain.cmake's and
# CMakeLists.txt's), but for stripping.
read -ra ldflags < <(sed -n '/^build kelod:/,/^$/s/^  LINK_FLAGS = //p' "$dir/build.ninja")
((${#ldflags[@]})) || router_die "no link flags of kelod in $dir/build.ninja"
for i in "${!ldflags[@]}"; do [[ ${ldflags[i]} != -s ]] || unset 'ldflags[i]'; done
(cd "$dir" && "$triple-c++" -Os "${ldflags[@]}" "-Wl,-Map=$tmp/map" \
  "${objects[@]}" -o "$tmp/kelod" libkelodlib.a deps/lib/libcurl.a \
  deps/lib/libmicrohttpd.a deps/lib/libmbedtls.a deps/lib/libmbedx509.a \
  deps/lib/libmbedcrypto.a 2>/dev/null)
echo "build/router-$arch/kelod: $(stat -c %s "$dir/kelod") bytes stripped; its sections by origin:"
python3 router/link-map-parts.py "$tmp/map"
