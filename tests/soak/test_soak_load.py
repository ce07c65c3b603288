"""Many clients at once on the status API of a daemon whose plug-in runs:
no failed request, and the daemon holds no more descriptors or memory
afterwards than before.

    SOAK_CONNECTIONS   concurrent connections (default 100)
    SOAK_LOAD_SECONDS  length of each wrk run, six in all (default 8; 60 for a
                       long run)
"""

import os
import time

from soak import (env_seconds, fd_count, harness, rss_kib, settle,
                  supervision, threads, wrk)

CONNECTIONS = int(os.environ.get("SOAK_CONNECTIONS", 100))
SECONDS = env_seconds("SOAK_LOAD_SECONDS", 8)
# Resident memory that a load round may add over the rounds before it. Each
# round allocates as the ones before it, so what stays is allocator
# fragmentation, which varies from round to round by about a megabyte with
# 100 threads; a buffer kept per request adds megabytes every round.
RSS_SLACK_KIB = 1536
LOG_LINES = 20000
# glibc keeps up to 40 MiB of freed thread stacks, one malloc arena per
# thread and freed buffers in its heaps, all resident. Without them the
# memory of a connection thread and its buffers goes back when it is freed,
# so the resident size after a round shows what the requests kept.
ALLOCATOR_ENV = {"GLIBC_TUNABLES": ":".join([
    "glibc.pthread.stack_cache_size=0", "glibc.malloc.arena_max=1",
    "glibc.malloc.mmap_threshold=16384", "glibc.malloc.trim_threshold=65536"])}


class Load(supervision.SupervisionCase):
    def setUp(self):
        super().setUp()
        # The load fills both cores; other tests running beside this one keep
        # their share of the machine, their timing assertions unharmed.
        os.nice(10)

    def test_many_connections_on_both_apis(self):
        self.vendor.serve_package(version="1.0")
        d = self.start_kelod("-pkg", supervision.PKG_ROOT, "-port",
                             str(supervision.PORT), env=ALLOCATOR_ENV)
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
        print("before: RSS %d KiB, %d descriptors, %d threads"
              % (rss_kib(d.pid), base_fds, threads(d.pid)))
        base_threads = threads(d.pid)
        after = []
        for round_no in range(3):
            for path in ("/api", "/api/log"):
                fig = wrk("http://127.0.0.1:%d%s" % (supervision.PORT, path),
                          CONNECTIONS, SECONDS)
                print("round %d %s: %d requests, p99 %.1f ms, %d errors"
                      % (round_no, path, fig["requests"], fig["p99_us"] / 1e3,
                         fig["errors"]))
                self.assertGreater(fig["requests"], 0, path)
                self.assertEqual(fig["errors"], 0, (path, fig))
            fds = settle(d.pid, base_fds)
            self.assertEqual(fds, base_fds,
                             "descriptors after round %d" % round_no)
            after.append(rss_kib(d.pid))
            print("round %d: RSS %d KiB, %d descriptors, %d threads"
                  % (round_no, after[-1], fds, threads(d.pid)))
        # The first round warms the allocator up; the last may not add to
        # the largest size seen after the rounds before it.
        self.assertLessEqual(after[-1], max(after[:-1]) + RSS_SLACK_KIB,
                             "resident memory grew round by round: %s" % after)
        # The connection threads are gone; the daemon carries on as before.
        deadline = time.monotonic() + 10
        while threads(d.pid) > base_threads and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertLessEqual(threads(d.pid), base_threads)
        self.assertEqual(supervision.api()["msg"], "running")
        status, _, body = harness.http_get(supervision.PORT, "/api/log")
        self.assertEqual(status, 200)
        self.assertEqual(len(body.splitlines()), 200)


if __name__ == "__main__":
    harness.main()
