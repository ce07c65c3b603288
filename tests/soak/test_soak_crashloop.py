"""A plug-in that dies a second after every start, for a bounded time: kelod
follows every death it notices with one restart, never runs two plug-ins,
and keeps no zombie, no descriptor, no thread and no memory from any of the
runs.

    SOAK_CRASH_SECONDS  how long the plug-in keeps dying (default 60; 600
                        for a long run)
"""

import os
import signal
import time

from soak import (env_seconds, fd_count, harness, live_plugins,
                  rss_kib, supervision, threads, wait_no_plugins,
                  zombie_children)

SECONDS = env_seconds("SOAK_CRASH_SECONDS", 60)
HEALTH_TICK = 5
# Every launch writes its plug-in's pid here; it stays until the next one.
PID_FILE = "/var/run/keloplugin.pid"
# Resident memory the later part of the run may hold over the earlier part:
# page-sized noise of the allocator, far less than any per-restart leak
# would add over dozens of restarts.
RSS_SLACK_KIB = 512


def launched_pid():
    try:
        with open(PID_FILE) as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


class CrashLoop(supervision.SupervisionCase):
    def test_plugin_dying_every_second(self):
        self.vendor.serve_package(behaviour="exit-after 1\n")
        d = self.start_daemon()
        first = self.wait_running(d)
        # Samples of what kelod holds, one a second.
        samples = []
        zombies_seen = {}
        # The pid of every launch, in order, from the pid file read every
        # 50 ms: it holds each pid until the next launch replaces it.
        launches = [first]

        def note_launch():
            pid = launched_pid()
            if pid is not None and pid != launches[-1]:
                launches.append(pid)
            return pid

        start = time.monotonic()
        while time.monotonic() - start < SECONDS:
            second = time.monotonic() + 1
            while time.monotonic() < second:
                note_launch()
                time.sleep(0.05)
            self.assertTrue(d.running(), "kelod ended")
            samples.append((fd_count(d.pid), threads(d.pid), rss_kib(d.pid)))
            # A child is a zombie for a moment between its end and its
            # reaping; one still a zombie a second later was never reaped.
            now = zombie_children(d.pid)
            stuck = {z for z in now if z in zombies_seen}
            self.assertFalse(stuck, "unreaped children of kelod: %s" % stuck)
            zombies_seen = {z: True for z in now}
            self.assertLessEqual(len(live_plugins()), 1,
                                 "more than one plug-in at once")

        # Compare the last third of the run with the first third: what each
        # restart kept raises the level that the samples come back to, while
        # a sample taken during a launch (the unpacking's pipe, the waiter
        # thread) only adds a spike.
        third = max(1, len(samples) // 3)
        early, late = samples[:third], samples[-third:]
        for i, what, slack in ((0, "descriptors", 0), (1, "threads", 0),
                               (2, "resident memory (KiB)", RSS_SLACK_KIB)):
            self.assertLessEqual(min(s[i] for s in late),
                                 min(s[i] for s in early) + slack,
                                 what + " grew")

        # Stop right after a launch, a health tick away from the next one, so
        # that the shutdown cuts no restart short.
        last = launches[-1]
        supervision.wait_until(lambda: note_launch() not in (None, last),
                               2 * HEALTH_TICK + 5, "the next restart")
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(10), 0)
        self.assertEqual(wait_no_plugins(5), [])

        print("%d launches in %.0f s; descriptors, threads, RSS KiB per "
              "second: %s" % (len(launches), SECONDS, samples))
        self.assertGreater(len(launches), 2)
        # One crash loop, one line in the run log on flash: the first death
        # is told, the others within five minutes only counted.
        self.assertEqual(
            d.count_lines(r"^kelod: keloplugin died, restarting"), 1)


if __name__ == "__main__":
    harness.main()
