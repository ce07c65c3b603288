"""Many clients at once on the status API of a daemon whose plug-in runs:
no failed request, and the daemon holds no more descriptors or memory
afterwards than before.

    SOAK_CONNECTIONS   concurrent connections (default 8, the most that the
                       status port lets one client address hold)
    SOAK_LOAD_SECONDS  length of each run of them, four in all
                       (default 8; 60 for a long run)
"""

import os
import time

from soak import (env_seconds, fd_count, harness, rss_kib, settle,
                  supervision, threads, wrk)

CONNECTIONS = int(os.environ.get("SOAK_CONNECTIONS", 8))
SECONDS = env_seconds("SOAK_LOAD_SECONDS", 8)
# At its peak each connection's request holds its log view (200 entries),
# its answer and its thread's stack, and the heap may keep that peak resident
# afterwards (the threads fragment it): a bound on what the rounds may add,
# whose leak would exceed it within a round.
PEAK_PER_CONNECTION_KIB = 128
# The first round leaves the heap at its peak; a second round as heavy
# finds room in what the first freed, so what it adds on top is what its
# tens of thousands of requests kept.
ROUND_SLACK_KIB = 128
# One connection afterwards reuses what the load left free: a request that
# keeps anything shows here hundreds of times over.
SERIAL_SECONDS = max(3, SECONDS / 2)
SERIAL_SLACK_KIB = 128
LOG_LINES = 20000
# The allocator as kelod ships: the router build's musl hands freed memory
# back by itself; the Debian build's glibc runs with the one malloc arena
# that kelod sets itself, and otherwise as it comes. Nothing from the
# environment may tune it here, or the test measures another program.
ALLOCATOR_VARIABLES = ("GLIBC_TUNABLES", "MALLOC_ARENA_MAX", "MALLOC_TOP_PAD_",
                       "MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_",
                       "MALLOC_MMAP_MAX_", "MALLOC_PERTURB_")


class Load(supervision.SupervisionCase):
    def setUp(self):
        super().setUp()
        for name in ALLOCATOR_VARIABLES:
            os.environ.pop(name, None)
        # The load fills both cores; other tests running beside this one keep
        # their share of the machine, their timing assertions unharmed.
        os.nice(10)

    def test_many_connections_on_both_apis(self):
        self.vendor.serve_package(version="1.0")
        d = self.start_kelod("-pkg", supervision.PKG_ROOT, "-port",
                             str(supervision.PORT))
        d.wait_ready()
        self.wait_running(d)
        # A plug-in log the size of a few days' lines, and a run log.
        with open("/tmp/kelo/keloplugin.log", "a") as f:
            for i in range(LOG_LINES):
                f.write("%02d:%02d:%02d relay hk-2 latency 12 ms session %d\n"
                        % (i // 3600 % 24, i // 60 % 60, i % 60, i))
        os.makedirs(supervision.PKG_ROOT + "/log", exist_ok=True)
        with open(supervision.PKG_ROOT + "/log/run.log", "w") as f:
            f.write("2025-04-08 09:32:11 kelod: cache updated\n")

        base_fds = fd_count(d.pid)
        base_threads = threads(d.pid)
        base_rss = rss_kib(d.pid)
        print("before: RSS %d KiB, %d descriptors, %d threads"
              % (base_rss, base_fds, base_threads))
        first_rss = None
        for round_no in range(2):
            for path in ("/api", "/api/log"):
                self.load(path, CONNECTIONS, SECONDS)
            fds = settle(d.pid, base_fds)
            self.assertEqual(fds, base_fds,
                             "descriptors after round %d" % round_no)
            rss = rss_kib(d.pid)
            print("round %d: RSS %d KiB, %d descriptors, %d threads"
                  % (round_no, rss, fds, threads(d.pid)))
            self.assertLessEqual(rss - base_rss,
                                 CONNECTIONS * PEAK_PER_CONNECTION_KIB,
                                 "resident memory after round %d" % round_no)
            if first_rss is None:
                first_rss = rss
            else:
                self.assertLessEqual(rss - first_rss, ROUND_SLACK_KIB,
                                     "round %d kept memory" % round_no)
        before = rss_kib(d.pid)
        for path in ("/api", "/api/log"):
            self.load(path, 1, SERIAL_SECONDS)
        self.assertEqual(settle(d.pid, base_fds), base_fds)
        print("one connection: RSS %d KiB before, %d KiB after"
              % (before, rss_kib(d.pid)))
        self.assertLessEqual(rss_kib(d.pid), before + SERIAL_SLACK_KIB,
                             "requests on one connection kept memory")
        # The connection threads are gone; the daemon carries on as before.
        deadline = time.monotonic() + 10
        while threads(d.pid) > base_threads and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertLessEqual(threads(d.pid), base_threads)
        self.assertEqual(supervision.api()["msg"], "running")
        status, _, body = harness.http_get(supervision.PORT, "/api/log")
        self.assertEqual(status, 200)
        self.assertEqual(len(body.splitlines()), 200)

    def load(self, path, connections, seconds):
        fig = wrk("http://127.0.0.1:%d%s" % (supervision.PORT, path),
                  connections, seconds)
        print("%s, %d connections: %d requests, p99 %.1f ms, %d errors"
              % (path, connections, fig["requests"], fig["p99_us"] / 1e3,
                 fig["errors"]))
        self.assertGreater(fig["requests"], 0, path)
        self.assertEqual(fig["errors"], 0, (path, fig))


if __name__ == "__main__":
    harness.main()
