#!/usr/bin/env bash
# router/build.sh [--unit-tests] [ARCH...]
#   ARCH: x86_64 aarch64 arm mipsel (default: all four)
#
# As root on Debian 12: builds build/router-<arch>/kelod, one fully static
# executable per router CPU (no loader, no shared library), with the router
# toolchain of router/toolchain.sh (Debian's clang and lld; musl,
# libc++ and compiler-rt built from Debian's sources; soft float on ARM and
# MIPS) and with libcurl, mbedTLS and libmicrohttpd built from Debian 12's
# own source packages.
#
# The libraries are configured with only what kelod uses (HTTP and HTTPS,
# redirects, proxies from the environment, the router's CA bundle and CA
# directory; a status server without TLS of its own), static only, for size.
# They are built once into a cache keyed by CPU, toolchain, the versions of
# the source packages and this recipe:
#   $ROUTER_CACHE/<arch>/mbedtls-<ver>+curl-<ver>+libmicrohttpd-<ver>+r<recipe>/
#     include/ lib/          what kelod links against
#     build/                 the libraries' build trees (removed when done)
#     .done                  the prefix is complete
# and build/router-<arch>/deps points at it, so a second run only rebuilds
# kelod.
#
# --unit-tests (x86_64 only) also builds and runs the unit tests of the
# static configuration (GoogleTest built from Debian's googletest source with
# the same toolchain); those that need the router sandbox skip themselves.
# Environment: JOBS (default 2), KELOD_ROUTER_CACHE (default /var/cache/kelod-router).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
src=$PWD
# shellcheck source=router/lib.sh
. router/lib.sh

JOBS=${JOBS:-2}
UNIT_TESTS=0
archs=()
while (($#)); do
  case $1 in
    --unit-tests) UNIT_TESTS=1; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) router_die "unknown option $1" ;;
    *) archs+=("$1"); shift ;;
  esac
done
((${#archs[@]})) || archs=("${ROUTER_ARCHES[@]}")
router_check_arches "${archs[@]}"
[[ $(id -u) == 0 ]] || router_die "needs root (it installs Debian packages)"

note() { echo "router-build: $*" >&2; }

# Size first; each function and object in its own section, so that the
# final link drops what kelod never reaches. Configure scripts link their
# tests statically, as everything for a router is linked.
DEPS_CFLAGS="-Os -ffunction-sections -fdata-sections"

# The source package's version from its unpacked directory's name.
srcVersion() { local d=${1##*/}; echo "${d#"$2"-}"; }

# mbedTLS with Debian's own choices (threading, as libcurl uses it from
# several threads) less what a TLS client never needs, and without TLS 1.0
# and 1.1 (the development build's OpenSSL asks for TLS 1.2 at least, as
# Debian configures it). Of TLS 1.2 it keeps what web servers offer:
# ECDHE, DHE and RSA key exchange with AES (GCM and CBC) or ChaCha20-Poly1305,
# on the curves P-256, P-384, P-521 and X25519; not the ciphers no server
# needs (ARC4, Blowfish, Camellia, DES, XTEA, CCM, the modes TLS does not
# use), pre-shared keys, static ECDH, the rare curves, RIPEMD-160 and CRLs
# (kelod gives libcurl none). The cipher, hash and curve tables reach every
# one enabled, so the linker's section sweep keeps them all. Without TLS 1.0
# and 1.1, MD5 hashes only public data here, so it skips wiping its work
# after every block, which cost up to a tenth of its speed
# (router/patches/mbedtls-md5-no-block-wipe.patch).
depMbedtls() {
  local srcdir=$1 prefix=$2 triple=$3 b=$prefix/build/mbedtls
  rm -rf "$b"
  cp -a "$srcdir" "$b"
  patch -d "$b" -p1 -s <"$src/router/patches/mbedtls-md5-no-block-wipe.patch"
  (
    cd "$b"
    local c=scripts/config.py
    python3 $c set MBEDTLS_THREADING_C
    python3 $c set MBEDTLS_THREADING_PTHREAD
    local off
    for off in MBEDTLS_SELF_TEST MBEDTLS_DEBUG_C MBEDTLS_SSL_SRV_C \
      MBEDTLS_SSL_PROTO_DTLS MBEDTLS_SSL_DTLS_ANTI_REPLAY MBEDTLS_SSL_DTLS_HELLO_VERIFY \
      MBEDTLS_SSL_DTLS_CLIENT_PORT_REUSE MBEDTLS_SSL_DTLS_BADMAC_LIMIT \
      MBEDTLS_SSL_DTLS_CONNECTION_ID MBEDTLS_SSL_DTLS_SRTP \
      MBEDTLS_SSL_COOKIE_C MBEDTLS_SSL_TICKET_C MBEDTLS_SSL_CACHE_C \
      MBEDTLS_PKCS12_C MBEDTLS_PKCS5_C MBEDTLS_X509_CSR_PARSE_C \
      MBEDTLS_X509_CRT_WRITE_C MBEDTLS_X509_CSR_WRITE_C MBEDTLS_X509_CREATE_C \
      MBEDTLS_PEM_WRITE_C MBEDTLS_TIMING_C \
      MBEDTLS_CERTS_C MBEDTLS_NET_C MBEDTLS_PSA_CRYPTO_C MBEDTLS_PSA_CRYPTO_STORAGE_C \
      MBEDTLS_PSA_ITS_FILE_C MBEDTLS_LMS_C \
      MBEDTLS_SSL_PROTO_TLS1 MBEDTLS_SSL_PROTO_TLS1_1 MBEDTLS_SSL_CBC_RECORD_SPLITTING \
      MBEDTLS_ARC4_C MBEDTLS_BLOWFISH_C MBEDTLS_CAMELLIA_C MBEDTLS_DES_C MBEDTLS_XTEA_C \
      MBEDTLS_CCM_C MBEDTLS_CIPHER_MODE_CFB MBEDTLS_CIPHER_MODE_OFB MBEDTLS_CIPHER_MODE_XTS \
      MBEDTLS_RIPEMD160_C MBEDTLS_X509_CRL_PARSE_C \
      MBEDTLS_KEY_EXCHANGE_PSK_ENABLED MBEDTLS_KEY_EXCHANGE_DHE_PSK_ENABLED \
      MBEDTLS_KEY_EXCHANGE_ECDHE_PSK_ENABLED MBEDTLS_KEY_EXCHANGE_RSA_PSK_ENABLED \
      MBEDTLS_KEY_EXCHANGE_ECDH_ECDSA_ENABLED MBEDTLS_KEY_EXCHANGE_ECDH_RSA_ENABLED \
      MBEDTLS_ECP_DP_SECP192R1_ENABLED MBEDTLS_ECP_DP_SECP224R1_ENABLED \
      MBEDTLS_ECP_DP_SECP192K1_ENABLED MBEDTLS_ECP_DP_SECP224K1_ENABLED \
      MBEDTLS_ECP_DP_SECP256K1_ENABLED MBEDTLS_ECP_DP_BP256R1_ENABLED \
      MBEDTLS_ECP_DP_BP384R1_ENABLED MBEDTLS_ECP_DP_BP512R1_ENABLED \
      MBEDTLS_ECP_DP_CURVE448_ENABLED; do
      python3 $c unset "$off" 2>/dev/null || true
    done
    make -C library -j"$JOBS" CC="$triple-cc" AR="$triple-ar" \
      CFLAGS="$DEPS_CFLAGS" static >"$b.log" 2>&1 ||
      { tail -30 "$b.log" >&2; router_die "mbedTLS build failed (log: $b.log)"; }
    mkdir -p "$prefix/include" "$prefix/lib"
    cp -a include/mbedtls "$prefix/include/"
    cp -a library/libmbedtls.a library/libmbedx509.a library/libmbedcrypto.a "$prefix/lib/"
  )
}

# libcurl: HTTP and HTTPS, redirects and proxies from the environment; every
# other protocol and optional library left out. Its error texts stay: kelod
# reports them. With mbedTLS, a peer that closes without close_notify ends
# the stream as with OpenSSL (router/patches/curl-mbedtls-eof.patch), so
# that a cut or empty reply is reported as such ("Empty reply from server",
# "transfer closed with ...") and not as a receive failure.
depCurl() {
  local srcdir=$1 prefix=$2 triple=$3 b=$prefix/build/curl
  rm -rf "$b"
  mkdir -p "$b/obj"
  # A copy of the source, so that the cached Debian source stays as Debian
  # ships it.
  cp -a "$srcdir" "$b/src"
  patch -d "$b/src" -p1 -s <"$src/router/patches/curl-mbedtls-eof.patch"
  (
    cd "$b/obj"
    CC="$triple-cc" AR="$triple-ar" RANLIB="$triple-ranlib" CFLAGS="$DEPS_CFLAGS" \
      CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib -static" \
      "$b/src/configure" --host="$triple" --build="$(gcc -dumpmachine)" \
      --prefix="$prefix" --disable-shared --enable-static --disable-dependency-tracking \
      --with-mbedtls="$prefix" --without-openssl --without-gnutls --without-wolfssl --without-bearssl \
      --without-rustls --without-nss --without-hyper \
      --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs \
      --without-ca-fallback \
      --without-zlib --without-brotli --without-zstd --without-libidn2 --without-libpsl \
      --without-librtmp --without-libssh2 --without-libssh --without-wolfssh \
      --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-quiche \
      --without-msh3 --without-libgsasl --without-gssapi \
      --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
      --disable-tftp --disable-pop3 --disable-imap --disable-smtp --disable-smb \
      --disable-mqtt --disable-gopher --disable-ftp --disable-file \
      --disable-cookies --disable-ntlm --disable-ntlm-wb --disable-kerberos-auth \
      --disable-negotiate-auth --disable-digest-auth --disable-aws --disable-netrc \
      --disable-alt-svc --disable-hsts --disable-doh --disable-mime --disable-form-api \
      --disable-headers-api --disable-unix-sockets --disable-progress-meter \
      --disable-manual --disable-libcurl-option --disable-tls-srp \
      --disable-websockets --enable-threaded-resolver --enable-ipv6 --enable-proxy \
      --enable-http-auth --enable-basic-auth >"$b.log" 2>&1 ||
      { tail -30 "$b.log" >&2; router_die "libcurl configure failed (log: $b.log)"; }
    { make -C lib -j"$JOBS" && make -C lib install && make -C include install; } \
      >>"$b.log" 2>&1 ||
      { tail -30 "$b.log" >&2; router_die "libcurl build failed (log: $b.log)"; }
  )
}

# libmicrohttpd: plain HTTP with its own threads; no TLS, no authentication,
# no messages (kelod does not ask for its error log).
depMicrohttpd() {
  local srcdir=$1 prefix=$2 triple=$3 b=$prefix/build/libmicrohttpd
  rm -rf "$b"
  mkdir -p "$b"
  (
    cd "$b"
    CC="$triple-cc" AR="$triple-ar" RANLIB="$triple-ranlib" CFLAGS="$DEPS_CFLAGS" \
      LDFLAGS="-static" "$srcdir/configure" --host="$triple" --build="$(gcc -dumpmachine)" \
      --prefix="$prefix" --disable-shared --enable-static --disable-dependency-tracking \
      --disable-https --without-gnutls --disable-curl --disable-doc --disable-examples \
      --disable-tools --disable-nls --disable-dauth --disable-bauth --disable-postprocessor \
      --disable-httpupgrade --disable-messages --with-threads=posix >"$b.log" 2>&1 ||
      { tail -30 "$b.log" >&2; router_die "libmicrohttpd configure failed (log: $b.log)"; }
    { make -C src/microhttpd -j"$JOBS" && make -C src/microhttpd install &&
      make -C src/include install; } >>"$b.log" 2>&1 ||
      { tail -30 "$b.log" >&2; router_die "libmicrohttpd build failed (log: $b.log)"; }
  )
}

# Builds the libraries for one CPU into the cache unless they are there;
# prints the prefix. The toolchain must be on PATH (router_toolchain).
deps() {
  local arch=$1 tc=$2 triple curlDir mhdDir tlsDir recipe prefix
  triple=$(router_triple "$arch")
  curlDir=$(router_source curl)
  mhdDir=$(router_source libmicrohttpd)
  tlsDir=$(router_source mbedtls)
  # A change of how the libraries are configured, or of the toolchain, is a
  # new cache entry.
  recipe=$({ declare -f depMbedtls depCurl depMicrohttpd; cat router/patches/*.patch
    echo "$DEPS_CFLAGS ${tc##*/}"; } | sha256sum | cut -c1-8)
  prefix=$ROUTER_CACHE/$arch/mbedtls-$(srcVersion "$tlsDir" mbedtls)+curl-$(srcVersion "$curlDir" curl)+libmicrohttpd-$(srcVersion "$mhdDir" libmicrohttpd)+r$recipe
  prefix=${prefix//\~/_}
  if [[ ! -f $prefix/.done ]]; then
    local started=$SECONDS
    note "$arch: building the libraries into $prefix"
    rm -rf "$prefix"
    mkdir -p "$prefix/build"
    depMbedtls "$tlsDir" "$prefix" "$triple"
    depCurl "$curlDir" "$prefix" "$triple"
    depMicrohttpd "$mhdDir" "$prefix" "$triple"
    rm -rf "${prefix:?}/build" "${prefix:?}/share" "${prefix:?}/bin" "$prefix/lib/pkgconfig" "$prefix"/lib/*.la
    touch "$prefix/.done"
    note "$arch: libraries built in $((SECONDS - started)) s"
  fi
  echo "$prefix"
}

# Fails unless kelod prints its usage with nothing around it: an empty root
# directory (chroot for the build machine's CPU, qemu-user with each CPU
# model the build serves for the others).
checkEmptyRoot() {
  local arch=$1 bin=$2 root out qemu cpu
  root=$(mktemp -d)
  cp "$bin" "$root/kelod"
  qemu=$(router_qemu "$arch")
  if [[ -z $qemu ]]; then
    out=$(env -i "$(command -v chroot)" "$root" /kelod -h 2>&1) || true
    [[ $out == "Usage of "*"-pkg string"* ]] ||
      { rm -rf "$root"; router_die "$arch: $bin does not run in an empty root: $out"; }
  else
    router_apt_install qemu-user-static
    for cpu in $(router_qemu_cpus "$arch"); do
      out=$(env -i "$(command -v "$qemu")" -cpu "$cpu" -L "$root" "$root/kelod" -h 2>&1) || true
      [[ $out == "Usage of "*"-pkg string"* ]] ||
        { rm -rf "$root"; router_die "$arch: $bin does not run on a $cpu in an empty root: $out"; }
    done
  fi
  rm -rf "$root"
}

# Fails when a MIPS binary holds a floating-point-unit instruction: the
# routers' kernels have no FPU emulator, so any one of them ends the program
# with "Illegal instruction" on a CPU without an FPU.
checkNoFPU() {
  local arch=$1 bin=$2
  [[ $arch == mipsel ]] || return 0
  router/mips-fpu-scan.sh "$bin" || router_die "$arch: $bin holds FPU instructions"
}

# GoogleTest from Debian's googletest source (the -dev package carries it),
# built with the router toolchain for the static unit tests.
gtestSource() {
  router_apt_install googletest >&2
  echo /usr/src/googletest
}

# Builds kelod for one CPU against its cached libraries.
buildKelod() {
  local arch=$1 triple tc dir=build/router-$1 prefix tests=OFF targets=(kelod) started=$SECONDS
  local extra=()
  triple=$(router_triple "$arch")
  tc=$(router_toolchain_build "$arch")
  router_toolchain "$arch"
  prefix=$(deps "$arch" "$tc")
  mkdir -p "$dir"
  # CMake keeps the compiler and the toolchain file it found first: a build
  # made with another toolchain, or with the toolchain file at another
  # place, is configured afresh.
  if [[ -f $dir/CMakeCache.txt ]] && {
    ! grep -qs "^set(CMAKE_CXX_COMPILER \"$tc/bin/" "$dir"/CMakeFiles/*/CMakeCXXCompiler.cmake ||
      ! grep -qsF "include(\"$src/router/toolchain.cmake\")" "$dir"/CMakeFiles/*/CMakeSystem.cmake
  }; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  ln -sfn "$prefix" "$dir/deps"
  if ((UNIT_TESTS)); then
    tests=ON
    targets+=(kelod_tests)
    extra+=("-DKELOD_GTEST_SOURCE=$(gtestSource)")
  fi
  [[ $arch == x86_64 ]] && targets+=(kelod_bench)
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_TOOLCHAIN_FILE="$src/router/toolchain.cmake" \
    -DKELOD_ROUTER_TRIPLE="$triple" -DKELOD_ROUTER_TOOLCHAIN="$tc" \
    -DKELOD_DEPS_PREFIX="$src/$dir/deps" \
    -DKELOD_CRYPTO=mbedtls -DKELOD_STATIC=ON -DKELOD_BUILD_TESTS="$tests" \
    "${extra[@]}" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log" >&2; router_die "$arch: configure failed"; }
  nice cmake --build "$dir" -j "$JOBS" --target "${targets[@]}"
  ! "$triple-readelf" -lW "$dir/kelod" | grep -q 'INTERP\|DYNAMIC' ||
    router_die "$arch: $dir/kelod is not statically linked"
  checkNoFPU "$arch" "$dir/kelod"
  checkEmptyRoot "$arch" "$dir/kelod"
  SIZE[$arch]=$(stat -c %s "$dir/kelod")
  TIME[$arch]=$((SECONDS - started))
  if ((UNIT_TESTS)); then
    (cd "$dir" && env -u SANDBOX ./kelod_tests --gtest_brief=1) ||
      router_die "$arch: unit tests failed"
  fi
}

if ((UNIT_TESTS)); then
  for a in "${archs[@]}"; do
    [[ $a == x86_64 ]] || router_die "--unit-tests is for x86_64 only"
  done
fi
router_apt_install cmake ninja-build python3

declare -A SIZE TIME
started=$SECONDS
for arch in "${archs[@]}"; do buildKelod "$arch"; done

printf '%-8s %-22s %-28s %8s\n' arch triple "kelod (stripped, static)" seconds
for arch in "${archs[@]}"; do
  printf '%-8s %-22s %9d bytes (%5d KiB) %8d\n' "$arch" "$(router_triple "$arch")" \
    "${SIZE[$arch]}" $(((SIZE[$arch] + 512) / 1024)) "${TIME[$arch]}"
done
note "${#archs[@]} router build(s) in $((SECONDS - started)) s"
