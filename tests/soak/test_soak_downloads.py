"""Downloads that fail, through the whole daemon: the package path holds a
whole verified package or none, never part of one, and no download file is
left once a download has succeeded.

The download failures one by one (status, cut, short body, no reply, stall)
are tested on the cache itself (src/cache/cache_sandbox_test.cc); here the
daemon meets them while it runs a plug-in, a full disk under its cache, and
its own death by SIGKILL in the middle of a transfer.
"""

import os

from soak import (BIG_MIB, PACKAGE, SIDE_FILE, UPDATE_FLAG, CacheCase,
                  download_file_size, harness, md5_of, mount_tmpfs,
                  resize_tmpfs, supervision, touch)
from supervision import CACHE, alive, pid_of_plugin, wait_until


class Downloads(CacheCase):
    def test_failed_hot_reload_keeps_plugin_and_package(self):
        # A small disk under the cache: room for a small package, not for
        # a big one.
        mount_tmpfs(self, CACHE, "256k")
        old = self.serve("old")
        d = self.start_daemon()
        pid = self.wait_running(d)
        cases = [
            # (what, package, big, answer fields, error pattern)
            ("HTTP 404", "new", False, {"status": 404},
             r"^download: download: HTTP 404$"),
            ("HTTP 500", "new", False, {"status": 500},
             r"^download: download: HTTP 500$"),
            ("connection cut", "new", False, {"fault": "truncate"},
             r"^download: .*transfer closed"),
            ("short body", "new", False, {"fault": "short"},
             r"^download: md5 mismatch: expected \w{32}, got \w{32}$"),
            ("disk full", "big", True, {},
             r"(?i)^download: .*no space left on device"),
        ]
        for what, name, big, answer, pattern in cases:
            with self.subTest(what):
                self.serve(name, big, **answer)
                mark = len(d.lines())
                touch(UPDATE_FLAG)
                err = d.wait_for_line(r"^kelod: hot-reload failed: (.*)$",
                                      15, start=mark).group(1)
                self.assertRegex(err, pattern)
                self.assertCache(old)
                self.assertEqual(pid_of_plugin(), pid)
                self.assertTrue(alive(pid), "the running plug-in was stopped")
        new = self.serve("new")
        mark = len(d.lines())
        touch(UPDATE_FLAG)
        d.wait_for_line(r"^kelod: keloplugin downloaded and cached", 15,
                        start=mark)
        wait_until(lambda: pid_of_plugin() not in (0, pid), 10, "relaunch")
        self.wait_msg("running", 5)
        self.assertCache(new)

    def test_disk_full_at_first_start_then_space_freed(self):
        mount_tmpfs(self, CACHE, "64k")
        md5 = self.serve("big", big=True)
        d = self.start_daemon()
        line = d.wait_for_line(r"^kelod: ensurePlugin failed \(attempt 1\): "
                               r"(.*), retry in 5s$", 15)
        self.assertRegex(line.group(1), r"(?i)no space left on device")
        self.assertCache(None)
        self.assertIn("no space left on device", (self.msg() or "").lower())
        resize_tmpfs(CACHE, "8m")
        self.wait_running(d, timeout=15)
        self.assertCache(md5)

    def test_sigkill_mid_download_then_restart(self):
        cases = [
            # (what, package running before, or None)
            ("first start", None),
            ("hot reload", "old"),
        ]
        for what, before in cases:
            with self.subTest(what):
                harness.remove_path(supervision.PKG_ROOT)
                old = None
                if before:
                    old = self.serve(before)
                    d = self.start_daemon()
                    self.wait_running(d)
                # A MiB at 128 KiB/s: the transfer takes eight seconds.
                big = self.serve("big", big=True, rate=128 << 10)
                if before:
                    touch(UPDATE_FLAG)
                else:
                    d = self.start_daemon()
                wait_until(lambda: download_file_size() > 0, 15, "the download")
                d.kill()
                if old:
                    self.assertEqual(md5_of(PACKAGE), old)
                    self.assertEqual(supervision.read_text(SIDE_FILE), old)
                else:
                    self.assertFalse(os.path.exists(PACKAGE))
                self.assertLess(download_file_size(), BIG_MIB << 20)
                # A plug-in started before the kill outlives kelod; it goes
                # before the restart so that only the new one runs.
                supervision.end_plugins()

                self.serve("big", big=True)
                d = self.start_daemon()
                self.wait_running(d, timeout=20)
                self.assertCache(big)
                self.assertEqual(supervision.api()["ver"], "big")
                d.kill()
                supervision.end_plugins()


if __name__ == "__main__":
    harness.main()
