# Whole-daemon tests: each runs the real kelod binary inside its own router
# sandbox (tests/sandbox/run-in-sandbox), so they need root and may run in
# parallel.
set(KELOD_SANDBOX ${CMAKE_SOURCE_DIR}/tests/sandbox/run-in-sandbox)

# Command line, start-up files, signals and shutdown.
add_test(NAME daemon_lifecycle
         COMMAND ${KELOD_SANDBOX} python3
                 ${CMAKE_SOURCE_DIR}/tests/daemon/test_lifecycle.py)
set_tests_properties(daemon_lifecycle PROPERTIES
  ENVIRONMENT "KELOD_BIN=$<TARGET_FILE:kelod>" TIMEOUT 180 LABELS sandbox)

# Identity probes on real interfaces: the script starts one sandbox per
# interface layout itself.
add_test(NAME daemon_probes
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/daemon/test_probes.py)
set_tests_properties(daemon_probes PROPERTIES
  ENVIRONMENT "KELOD_BIN=$<TARGET_FILE:kelod>;KELOD_TESTS=$<TARGET_FILE:kelod_tests>;KELOD_SANDBOX=${KELOD_SANDBOX}"
  TIMEOUT 300 LABELS sandbox)

# Packaging: the procd init script run by a stand-in rc.common that records
# the procd calls, and the command it gives procd run under sh and busybox
# ash; cmake --install into a scratch DESTDIR; scripts/release.sh in a
# scratch checkout.
add_test(NAME packaging_init_script
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/packaging/test_init_script.py
                 ${CMAKE_SOURCE_DIR}/packaging/openwrt/kelod.init)
add_test(NAME packaging_install
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/packaging/test_install.py
                 ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
add_test(NAME packaging_release
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/packaging/test_release.py
                 ${CMAKE_SOURCE_DIR})
set_tests_properties(packaging_init_script packaging_install packaging_release
  PROPERTIES TIMEOUT 120 LABELS packaging)

# The info query and the package cache over real HTTPS against the stand-in
# vendor service (tests/vendor/vendor_service.py) on 127.0.0.1:443.
add_test(NAME cache_https
         COMMAND ${KELOD_SANDBOX} $<TARGET_FILE:kelod_tests>
                 --gtest_filter=InfoQuerySandbox.*:CacheSandbox.*)
set_tests_properties(cache_https PROPERTIES
  ENVIRONMENT "KELOD_VENDOR_SERVICE=${CMAKE_SOURCE_DIR}/tests/vendor/vendor_service.py"
  TIMEOUT 300 LABELS sandbox)

# Supervision of the stand-in plug-in against the stand-in vendor service:
# start-up, retries, restarts, the cloud's flags, shutdown.
foreach(name supervision_start supervision_retry supervision_flags)
  add_test(NAME daemon_${name}
           COMMAND ${KELOD_SANDBOX} python3
                   ${CMAKE_SOURCE_DIR}/tests/daemon/test_${name}.py)
  set_tests_properties(daemon_${name} PROPERTIES
    ENVIRONMENT "KELOD_BIN=$<TARGET_FILE:kelod>" TIMEOUT 300 LABELS sandbox)
endforeach()

# The status port on the real binary: routes, headers, the JSON snapshot,
# binding status, the log view, listening failures and many idle clients.
add_test(NAME daemon_statuspage
         COMMAND ${KELOD_SANDBOX} python3
                 ${CMAKE_SOURCE_DIR}/tests/daemon/test_statuspage.py)
set_tests_properties(daemon_statuspage PROPERTIES
  ENVIRONMENT "KELOD_BIN=$<TARGET_FILE:kelod>" TIMEOUT 300 LABELS sandbox)

# The status page in Debian's chromium driven by playwright-core, installed
# with `npm ci` into this build directory from tests/browser's lock file.
# Screenshots land in artifacts/browser of the build directory.
set(KELOD_BROWSER_DIR ${CMAKE_BINARY_DIR}/browser)
configure_file(${CMAKE_SOURCE_DIR}/tests/browser/package.json
               ${KELOD_BROWSER_DIR}/package.json COPYONLY)
configure_file(${CMAKE_SOURCE_DIR}/tests/browser/package-lock.json
               ${KELOD_BROWSER_DIR}/package-lock.json COPYONLY)
add_test(NAME browser_npm_ci
         COMMAND npm ci --no-audit --no-fund --prefer-offline
         WORKING_DIRECTORY ${KELOD_BROWSER_DIR})
set_tests_properties(browser_npm_ci PROPERTIES
  FIXTURES_SETUP browser_deps TIMEOUT 300 LABELS browser)
add_test(NAME browser_status_page
         COMMAND node --test
                 ${CMAKE_SOURCE_DIR}/tests/browser/status_page.test.mjs)
set_tests_properties(browser_status_page PROPERTIES
  FIXTURES_REQUIRED browser_deps
  ENVIRONMENT "KELOD_NODE_PREFIX=${KELOD_BROWSER_DIR};KELOD_ARTIFACTS=${CMAKE_BINARY_DIR}/artifacts/browser"
  TIMEOUT 300 LABELS browser)

# The README's first command, scripted: the demo's walk through binding,
# update, a dead plug-in and unbinding, checked against the status API on a
# port of this machine's loopback.
add_test(NAME demo_tour COMMAND ${CMAKE_SOURCE_DIR}/scripts/demo.sh --tour)
set_tests_properties(demo_tour PROPERTIES
  ENVIRONMENT "KELOD_BIN=$<TARGET_FILE:kelod>;DEMO_PORT=17615"
  TIMEOUT 240 LABELS demo)

# Load and faults on the real binary (tests/soak): 100 connections on the
# status API, a plug-in that dies every second, downloads that fail (a full
# disk, SIGKILL in mid-transfer), SIGTERM in the middle of the loop's
# actions. Bounded for CI; the SOAK_* variables named in each file lengthen
# a manual run.
foreach(name load crashloop downloads shutdown)
  add_test(NAME soak_${name}
           COMMAND ${KELOD_SANDBOX} python3
                   ${CMAKE_SOURCE_DIR}/tests/soak/test_soak_${name}.py)
  set_tests_properties(soak_${name} PROPERTIES
    ENVIRONMENT "KELOD_BIN=$<TARGET_FILE:kelod>" TIMEOUT 300 LABELS soak)
endforeach()

# The whole-daemon tests again with the static kelod in a router's own
# userland: a root file system of static busybox and kelod only
# (scripts/router-root.sh makes build/router-<arch>/root), entered through
# tests/sandbox/run-in-router-root. The x86_64 root by default; another one
# through KELOD_ROUTER_ROOT in the environment (scripts/router-test.sh runs
# them so under qemu). Skipped when the root has not been made.
set(KELOD_ROUTER_SANDBOX ${CMAKE_SOURCE_DIR}/tests/sandbox/run-in-router-root)
set(KELOD_ROUTER_ENV
    "KELOD_ROUTER_DEFAULT_ROOT=${CMAKE_SOURCE_DIR}/build/router-x86_64/root")
set(KELOD_ROUTER_TESTS lifecycle supervision_start supervision_retry
                       supervision_flags statuspage)
foreach(name ${KELOD_ROUTER_TESTS})
  add_test(NAME router_${name}
           COMMAND ${KELOD_ROUTER_SANDBOX} python3
                   ${CMAKE_SOURCE_DIR}/tests/daemon/test_${name}.py)
  set_tests_properties(router_${name} PROPERTIES ENVIRONMENT "${KELOD_ROUTER_ENV}")
endforeach()
# The probes' test starts one router sandbox per interface layout itself.
add_test(NAME router_probes
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/daemon/test_probes.py)
set_tests_properties(router_probes PROPERTIES
  ENVIRONMENT "${KELOD_ROUTER_ENV};KELOD_SANDBOX=${KELOD_ROUTER_SANDBOX}")
list(TRANSFORM KELOD_ROUTER_TESTS PREPEND router_)
set_tests_properties(${KELOD_ROUTER_TESTS} router_probes PROPERTIES
  TIMEOUT 900 LABELS router SKIP_RETURN_CODE 77)
# The vendor's names from /etc/resolv.conf alone: the root keeps its own
# /etc/hosts, and the test answers as the name server.
add_test(NAME router_dns
         COMMAND ${KELOD_ROUTER_SANDBOX} python3
                 ${CMAKE_SOURCE_DIR}/tests/daemon/test_router_dns.py)
set_tests_properties(router_dns PROPERTIES
  ENVIRONMENT "${KELOD_ROUTER_ENV};ROUTER_OWN_HOSTS=1"
  TIMEOUT 900 LABELS router SKIP_RETURN_CODE 77)
