# Whole-daemon tests: each runs the real kelod binary inside its own router
# sandbox (tests/sandbox/run-in-sandbox), so they need root and may run in
# parallel.
set(KELOD_SANDBOX ${CMAKE_SOURCE_DIR}/tests/sandbox/run-in-sandbox)

# kelod_test(NAME COMMAND args... LABEL label TIMEOUT seconds
#            [SANDBOX] [ENVIRONMENT var=value...] [WORKING_DIRECTORY dir]
#            [PROPERTIES name value...])
# Registers one test; SANDBOX runs its command inside a router sandbox of its
# own.
function(kelod_test name)
  cmake_parse_arguments(PARSE_ARGV 1 T "SANDBOX"
                        "LABEL;TIMEOUT;WORKING_DIRECTORY"
                        "COMMAND;ENVIRONMENT;PROPERTIES")
  set(command ${T_COMMAND})
  if(T_SANDBOX)
    list(PREPEND command ${KELOD_SANDBOX})
  endif()
  if(T_WORKING_DIRECTORY)
    add_test(NAME ${name} COMMAND ${command}
             WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  else()
    add_test(NAME ${name} COMMAND ${command})
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT} LABELS ${T_LABEL} ${T_PROPERTIES})
  if(T_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()

set(KELOD_BIN_ENV "KELOD_BIN=$<TARGET_FILE:kelod>")

# Command line, start-up files, signals and shutdown.
kelod_test(daemon_lifecycle SANDBOX LABEL sandbox TIMEOUT 180
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/daemon/test_lifecycle.py
  ENVIRONMENT ${KELOD_BIN_ENV})

# Identity probes on real interfaces: the script starts one sandbox per
# interface layout itself.
kelod_test(daemon_probes LABEL sandbox TIMEOUT 300
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/daemon/test_probes.py
  ENVIRONMENT ${KELOD_BIN_ENV} "KELOD_TESTS=$<TARGET_FILE:kelod_tests>"
              "KELOD_SANDBOX=${KELOD_SANDBOX}")

# Packaging: the command the init script gives procd, run under sh and
# busybox ash; cmake --install into a scratch DESTDIR; router/release.sh in
# a scratch checkout (archives, .ipk and .apk packages; needs
# router/openwrt-tools.sh).
kelod_test(packaging_init_script LABEL packaging TIMEOUT 120
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/packaging/test_init_script.py
          ${CMAKE_SOURCE_DIR}/packaging/openwrt/kelod.init)
kelod_test(packaging_install LABEL packaging TIMEOUT 120
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/packaging/test_install.py
          ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
kelod_test(packaging_release LABEL packaging TIMEOUT 300
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/packaging/test_release.py
          ${CMAKE_SOURCE_DIR}
  PROPERTIES SKIP_RETURN_CODE 77)

# OpenWrt's own procd, ubusd, logd, uci, opkg and apk (built by
# router/openwrt-tools.sh) in the x86_64 router root of
# router/root.sh, with procd as PID 1 of its own namespaces: the
# init script as a procd service, and the packages installed, upgraded and
# removed. Skipped when the root or the tools have not been made.
foreach(name procd packages)
  kelod_test(packaging_${name} LABEL packaging TIMEOUT 600
    COMMAND ${CMAKE_SOURCE_DIR}/tests/sandbox/run-in-router-root python3
            ${CMAKE_SOURCE_DIR}/tests/packaging/test_${name}.py
    ENVIRONMENT
      "KELOD_ROUTER_ROOT=${CMAKE_SOURCE_DIR}/build/router-x86_64/root"
    PROPERTIES SKIP_RETURN_CODE 77)
endforeach()

# The info query and the package cache over real HTTPS against the stand-in
# vendor service (tests/vendor/vendor_service.py) on 127.0.0.1:443.
kelod_test(cache_https SANDBOX LABEL sandbox TIMEOUT 300
  COMMAND $<TARGET_FILE:kelod_tests>
          --gtest_filter=InfoQuerySandbox.*:CacheSandbox.*
  ENVIRONMENT
    "KELOD_VENDOR_SERVICE=${CMAKE_SOURCE_DIR}/tests/vendor/vendor_service.py")

# Supervision of the stand-in plug-in against the stand-in vendor service:
# start-up, retries, restarts, the cloud's flags, shutdown. Then the status
# port on the real binary: routes, headers, the JSON snapshot, binding
# status, the log view, listening failures, many idle clients and the
# connections of LAN devices, each in a network namespace on the LAN bridge.
foreach(name supervision_start supervision_retry supervision_flags statuspage)
  kelod_test(daemon_${name} SANDBOX LABEL sandbox TIMEOUT 300
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/daemon/test_${name}.py
    ENVIRONMENT ${KELOD_BIN_ENV})
endforeach()

# The status page in Debian's chromium driven by playwright-core, installed
# with `npm ci` into this build directory from tests/browser's lock file.
# Screenshots land in artifacts/browser of the build directory.
set(KELOD_BROWSER_DIR ${CMAKE_BINARY_DIR}/browser)
configure_file(${CMAKE_SOURCE_DIR}/tests/browser/package.json
               ${KELOD_BROWSER_DIR}/package.json COPYONLY)
configure_file(${CMAKE_SOURCE_DIR}/tests/browser/package-lock.json
               ${KELOD_BROWSER_DIR}/package-lock.json COPYONLY)
kelod_test(browser_npm_ci LABEL browser TIMEOUT 300
  COMMAND npm ci --no-audit --no-fund --prefer-offline
  WORKING_DIRECTORY ${KELOD_BROWSER_DIR}
  PROPERTIES FIXTURES_SETUP browser_deps)
kelod_test(browser_status_page LABEL browser TIMEOUT 300
  COMMAND node --test ${CMAKE_SOURCE_DIR}/tests/browser/status_page.test.mjs
  ENVIRONMENT "KELOD_NODE_PREFIX=${KELOD_BROWSER_DIR}"
              "KELOD_ARTIFACTS=${CMAKE_BINARY_DIR}/artifacts/browser"
  PROPERTIES FIXTURES_REQUIRED browser_deps)

# The README's first command, scripted: the demo's walk through binding,
# update, a dead plug-in and unbinding, checked against the status API on a
# port of this machine's loopback.
kelod_test(demo_tour LABEL demo TIMEOUT 240
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/demo.sh --tour
  ENVIRONMENT ${KELOD_BIN_ENV} DEMO_PORT=17615)

# Load and faults on the real binary (tests/soak): 8 connections (what one
# client address may hold) on the
# status API, a plug-in that dies every second, downloads that fail (a full
# disk, SIGKILL in mid-transfer), SIGTERM in the middle of the loop's
# actions. Bounded for CI; the SOAK_* variables named in each file lengthen
# a manual run.
foreach(name load crashloop downloads shutdown)
  kelod_test(soak_${name} SANDBOX LABEL soak TIMEOUT 300
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/soak/test_soak_${name}.py
    ENVIRONMENT ${KELOD_BIN_ENV})
endforeach()

# The whole-daemon tests again with the static kelod in a router's own
# userland: a root file system of static busybox and kelod only
# (router/root.sh makes build/router-<arch>/root), entered through
# tests/sandbox/run-in-router-root. The x86_64 root by default; another one
# through KELOD_ROUTER_ROOT in the environment (router/test.sh runs
# them so under qemu). Skipped when the root has not been made.
set(KELOD_ROUTER_SANDBOX ${CMAKE_SOURCE_DIR}/tests/sandbox/run-in-router-root)
set(KELOD_ROUTER_ENV
    "KELOD_ROUTER_DEFAULT_ROOT=${CMAKE_SOURCE_DIR}/build/router-x86_64/root")
set(KELOD_ROUTER_TESTS lifecycle supervision_start supervision_retry
                       supervision_flags statuspage)
foreach(name ${KELOD_ROUTER_TESTS})
  kelod_test(router_${name} LABEL router TIMEOUT 900
    COMMAND ${KELOD_ROUTER_SANDBOX} python3
            ${CMAKE_SOURCE_DIR}/tests/daemon/test_${name}.py
    ENVIRONMENT ${KELOD_ROUTER_ENV}
    PROPERTIES SKIP_RETURN_CODE 77)
endforeach()
# The probes' test starts one router sandbox per interface layout itself.
kelod_test(router_probes LABEL router TIMEOUT 900
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/daemon/test_probes.py
  ENVIRONMENT ${KELOD_ROUTER_ENV} "KELOD_SANDBOX=${KELOD_ROUTER_SANDBOX}"
  PROPERTIES SKIP_RETURN_CODE 77)
# The vendor's names from /etc/resolv.conf alone: the root keeps its own
# /etc/hosts, and the test answers as the name server.
kelod_test(router_dns LABEL router TIMEOUT 900
  COMMAND ${KELOD_ROUTER_SANDBOX} python3
          ${CMAKE_SOURCE_DIR}/tests/daemon/test_router_dns.py
  ENVIRONMENT ${KELOD_ROUTER_ENV} ROUTER_OWN_HOSTS=1
  PROPERTIES SKIP_RETURN_CODE 77)
# The router's time zone from /etc/TZ: kelod's clock, the launch header and
# the plug-in's lines in local time, as the root's date has it.
kelod_test(router_tz LABEL router TIMEOUT 900
  COMMAND ${KELOD_ROUTER_SANDBOX} python3
          ${CMAKE_SOURCE_DIR}/tests/daemon/test_router_tz.py
  ENVIRONMENT ${KELOD_ROUTER_ENV}
  PROPERTIES SKIP_RETURN_CODE 77)

# The same tests with kelod in the emulated mipsel router (real kernel,
# procd as PID 1, 64 MiB, a LAN port), driven through its agent
# (tests/sandbox/run-in-guest): one boot per file, one router at a time;
# router_vm_tz for test_router_tz.py and so on. Skipped when its image or
# kelod is not built (scripts/test.sh builds them in the background and runs
# these last).
set(KELOD_GUEST_TESTS lifecycle supervision_start supervision_retry
                      supervision_flags statuspage probes router_dns router_tz)
foreach(name ${KELOD_GUEST_TESTS})
  string(REGEX REPLACE "^router_" "" short ${name})
  kelod_test(router_vm_${short} LABEL router-vm TIMEOUT 1800
    COMMAND ${CMAKE_SOURCE_DIR}/tests/sandbox/run-in-guest mipsel python3
            ${CMAKE_SOURCE_DIR}/tests/daemon/test_${name}.py
    PROPERTIES SKIP_RETURN_CODE 77 RESOURCE_LOCK router_vm)
endforeach()

# A router owner's walk in the emulated router (router/vm/test_vm.py): the
# release's package installed with opkg, started by procd, respawned,
# rebooted with the cache kept, reconfigured, upgraded and removed, and on
# mipsel no FPU instruction emulated. The mipsel router, or the one
# KELOD_VM_ARCH names (router/test.sh); skipped when its CPU's toolchain is
# not built.
kelod_test(router_vm_walk LABEL router-vm TIMEOUT 1800
  COMMAND sh -c "exec \"$0\" \"\${KELOD_VM_ARCH:-mipsel}\" --test"
          ${CMAKE_SOURCE_DIR}/router/vm/run.sh
  PROPERTIES SKIP_RETURN_CODE 77 RESOURCE_LOCK router_vm)

# No FPU instruction in any MIPS binary: the scanner against objects built
# with and without hard float, then the mipsel router build's kelod and
# busybox when they have been built.
kelod_test(router_mips_fpu_scan LABEL packaging TIMEOUT 300
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/router/test_mips_fpu_scan.py)

# The router build's Debian sources: signatures checked, against a local
# archive signed, unsigned and signed with another key.
kelod_test(router_apt_sources LABEL packaging TIMEOUT 120
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/router/test_apt_sources.py)

# Where router/openwrt-tools.sh finds the OpenWrt tools' sources: a named
# folder, the one beside the checkout, or the pinned commits fetched and
# checked (from local repositories here), and what it says when none is.
kelod_test(router_openwrt_tools LABEL packaging TIMEOUT 120
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/router/test_openwrt_tools.py
  PROPERTIES SKIP_RETURN_CODE 77)

# The router scripts put back the binfmt_misc entries they replace, in a
# binfmt_misc instance of the test's own user namespace (skipped where the
# kernel gives none).
kelod_test(router_binfmt LABEL packaging TIMEOUT 120
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/router/test_binfmt.py
  PROPERTIES SKIP_RETURN_CODE 77)

# The ARM build's atomic operations (its own __sync_* and __atomic_*
# functions on ARMv5) under qemu with every ARM CPU model it serves; skipped
# when the ARM router toolchain is not in this machine's cache.
kelod_test(router_arm_sync LABEL packaging TIMEOUT 300
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/router/test_arm_sync.py
  PROPERTIES SKIP_RETURN_CODE 77)

# musl's hand-written PIC functions in the mipsel build, whose other code
# is position-dependent: pipe (and its error path through the GOT) and
# sigsetjmp under qemu, and the check failing with pipe not marked as PIC;
# skipped when the mipsel router toolchain is not in this machine's cache.
kelod_test(router_mips_pic LABEL packaging TIMEOUT 300
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/router/test_mips_pic.py
  PROPERTIES SKIP_RETURN_CODE 77)

# The commands of README.md, router/README.md and docs/*.md, run as written
# from the top of the checkout (those marked as needing a router or too
# long for CI are only checked for the paths and presets they name).
kelod_test(docs_commands LABEL docs TIMEOUT 900
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/docs/test_doc_commands.py
          ${CMAKE_SOURCE_DIR})

# The chaos run (scripts/chaos.sh): the router kelod, started as its init
# script starts it, through three minutes of a seeded schedule of plug-in
# deaths, cloud flags, vendor faults, full disks, status pages, floods and
# kelod kills, with its promises checked every 100 ms and its budgets
# measured. The seed is fixed here so that a failure replays; alone on the
# machine, since /api must answer within a second.
kelod_test(router_chaos LABEL soak TIMEOUT 600
  COMMAND ${KELOD_ROUTER_SANDBOX} python3
          ${CMAKE_SOURCE_DIR}/tests/chaos/chaos.py
  ENVIRONMENT ${KELOD_ROUTER_ENV} CHAOS_MINUTES=3 CHAOS_SEED=1
  PROPERTIES SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
