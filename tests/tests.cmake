# Whole-daemon tests: each runs the real kelod binary inside its own router
# sandbox (tests/sandbox/run-in-sandbox), so they need root and may run in
# parallel.
set(KELOD_SANDBOX ${CMAKE_SOURCE_DIR}/tests/sandbox/run-in-sandbox)
