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
# the procd calls, and cmake --install into a scratch DESTDIR.
add_test(NAME packaging_init_script
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/packaging/test_init_script.py
                 ${CMAKE_SOURCE_DIR}/packaging/openwrt/kelod.init)
add_test(NAME packaging_install
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/packaging/test_install.py
                 ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(packaging_init_script packaging_install PROPERTIES
  TIMEOUT 60 LABELS packaging)

# The info query and the package cache over real HTTPS against the stand-in
# vendor service (tests/vendor/vendor_service.py) on 127.0.0.1:443.
add_test(NAME cache_https
         COMMAND ${KELOD_SANDBOX} $<TARGET_FILE:kelod_tests>
                 --gtest_filter=InfoQuerySandbox.*:CacheSandbox.*)
set_tests_properties(cache_https PROPERTIES
  ENVIRONMENT "KELOD_VENDOR_SERVICE=${CMAKE_SOURCE_DIR}/tests/vendor/vendor_service.py"
  TIMEOUT 300 LABELS sandbox)
