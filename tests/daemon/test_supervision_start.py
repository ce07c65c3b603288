"""Start-up of the plug-in from a fresh cache, a first launch that fails,
and shutdown while preparing or running."""

import os
import re
import signal
import threading
import time

import harness
from supervision import (CACHE, PKG_ROOT, SupervisionCase, alive, api,
                         plugin_processes, read_text, signals_received,
                         start_mask, wait_until)
from make_package import make_package  # noqa: E402  (path set by vendor)

WORK = "/tmp/kelo"


class Start(SupervisionCase):
    def test_fresh_start_runs_the_plugin_from_the_package(self):
        md5 = self.vendor.serve_package(version=" 1.0.7\n")
        d = self.start_daemon()
        pid = self.wait_running(d)

        self.assertEqual(read_text("/var/run/keloplugin.pid"), str(pid))
        self.assertEqual(read_text(WORK + "/kelo.conf"), "log_level=info\n")
        readlink = harness.router.readlink
        self.assertEqual(readlink("/proc/%d/cwd" % pid), harness.ROOT + WORK)
        self.assertEqual(readlink("/proc/%d/fd/0" % pid),
                         harness.ROOT + "/dev/null")
        self.assertEqual(readlink("/proc/%d/fd/1" % pid),
                         harness.ROOT + WORK + "/keloplugin.log")
        # The stand-in is a script, so the kernel puts its interpreter in
        # front (and under qemu-user, qemu before that); from the script's
        # path on it is the command line kelod gave it.
        argv = read_text("/proc/%d/cmdline" % pid).split("\0")[:-1]
        argv = argv[argv.index("/tmp/kelo/keloplugin"):]
        self.assertEqual(argv, ["/tmp/kelo/keloplugin", "/tmp/kelo/kelo.conf"])
        self.assertEqual(harness.file_mode(WORK + "/keloplugin"), 0o755)
        # Under qemu-user the plug-in's dispositions and mask in /proc are
        # qemu's own, not the emulated program's.
        if not harness.kelod_emulated():
            status = read_text("/proc/%d/status" % pid)
            ignored = int(re.search(r"SigIgn:\s*(\w+)", status).group(1), 16)
            self.assertTrue(ignored & (1 << (signal.SIGHUP - 1)),
                            "SIGHUP ignored")
            wait_until(lambda: start_mask(pid) is not None, 5,
                       "the plug-in's start mask")
            blocked = start_mask(pid)
            self.assertEqual(blocked, 0,
                             "the plug-in starts with no signal blocked")

        log = wait_until(lambda: "tick 0" in read_text(WORK + "/keloplugin.log")
                         and read_text(WORK + "/keloplugin.log"), 5, "output")
        self.assertRegex(log, r"^\n=== keloplugin starting at "
                              r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ===\n")
        snap = api()
        self.assertEqual(snap["ver"], "1.0.7")
        self.assertEqual(snap["keloplugin_pid"], pid)
        self.assertEqual(read_text(CACHE + "/kelo.tar.gz.md5"), md5)
        d.wait_for_line(r"^kelod: no local cache, downloading$")
        self.assertEqual(len(self.vendor.info_requests()), 2)

    def test_without_pgrep_it_says_so_once_and_waits_quietly(self):
        # A router whose busybox lacks pgrep: kelod cannot see the plug-in,
        # so it does not start one; it says why once at start, and the
        # first launch's wait (retried every 5 s) writes one line, not one
        # a try.
        self.vendor.serve_package()
        empty = "/tmp/no-pgrep"
        harness.router.makedirs(empty)
        # The other tools kelod runs stay on its search path.
        for tool in ("uname", "ip"):
            for where in ("/bin", "/sbin", "/usr/bin", "/usr/sbin"):
                if harness.router.exists(harness.ROOT + where + "/" + tool):
                    harness.router.symlink(where + "/" + tool, empty + "/" + tool)
                    break
        # Inside a router root its wrapper takes the search path from
        # KELOD_PATH.
        d = self.start_kelod("-pkg", PKG_ROOT, "-port", "7615",
                             env={"PATH": empty, "KELOD_PATH": empty})
        d.wait_for_line(r"^kelod: pgrep not found \(PATH=/tmp/no-pgrep\): "
                        r"kelod cannot see keloplugin's processes", 5)
        d.wait_for_line(r"^kelod: first launch waits: ", 20)
        time.sleep(12)  # two more tries
        self.assertEqual(d.count_lines(r"pgrep not found"), 1)
        self.assertEqual(d.count_lines(r"first launch waits"), 1)
        self.assertTrue(d.running())

    def test_package_brings_its_own_configuration(self):
        self.vendor.serve_package(conf="version=2.5\nlog_level=debug\n")
        d = self.start_daemon()
        self.wait_running(d)
        self.assertEqual(read_text(WORK + "/kelo.conf"),
                         "version=2.5\nlog_level=debug\n")
        self.assertEqual(api()["ver"], "2.5")

    def test_first_launch_failing_is_tried_again_until_it_works(self):
        if harness.kelod_emulated():
            self.skipTest("qemu-user runs posix_spawn's vfork as a fork, so "
                          "a plug-in that cannot be run looks started")
        # A package without the plug-in: kelod stays, tries again at each
        # health tick (one line for the lot), and runs the plug-in once the
        # hourly check or a restart finds a package that works; here the
        # package is mended in the cache by hand.
        self.vendor.serve_package(exe=False)
        d = self.start_daemon()
        d.wait_for_line(r"^kelod: first launch failed: start keloplugin: ",
                        timeout=20)
        wait_until(lambda: (self.msg() or "").startswith("start failed: "),
                   5, "the failure in msg")
        time.sleep(11)  # two more tries
        self.assertTrue(d.running())
        self.assertEqual(d.count_lines(r"first launch failed"), 1)
        self.assertEqual(d.count_lines(r"shutting down"), 0)
        mended = "/tmp/mended.tar.gz"
        make_package(mended)
        with open(mended, "rb") as f:
            harness.router.write(CACHE + "/kelo.tar.gz", f.read())
        self.wait_running(d, timeout=15)
        d.wait_for_line(r"^kelod: keloplugin started after \d+ failures in "
                        r"\d+s$", 5)

    def test_sigterm_stops_plugin_and_monitor(self):
        self.vendor.serve_package()
        d = self.start_daemon()
        pid = self.wait_running(d)
        monitor = self.start_monitor_standin()
        d.signal(signal.SIGTERM)
        d.wait_for_line(r"^kelod: shutting down$")
        self.assertEqual(d.wait_exit(5), 0)
        self.assertExited(monitor, -signal.SIGTERM)
        wait_until(lambda: not alive(pid), 5, "the plug-in to end")
        self.assertIn(("TERM", str(pid)), signals_received())

    def test_sigterm_during_retry_wait_ends_at_once(self):
        self.vendor.fail_info(status=503)
        d = self.start_daemon()
        d.wait_for_line(r"^kelod: ensurePlugin failed \(attempt 1\)")
        began = time.monotonic()
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(5), 0)
        self.assertLess(time.monotonic() - began, 4)
        self.assertEqual(len(self.vendor.info_requests()), 1)

    def test_plugin_left_by_a_killed_daemon_is_stopped_first(self):
        if harness.kelod_emulated():
            # The plug-in left behind is no child of the new kelod, which
            # knows it by its command line: under qemu-user that begins
            # with qemu's interpreter, then the shell, then the script.
            self.skipTest("under qemu-user a plug-in's command line in /proc "
                          "is qemu's; the emulated routers run this case")
        self.vendor.serve_package()
        first = self.start_daemon()
        old = self.wait_running(first)
        first.kill()
        self.assertTrue(alive(old), "the plug-in outlives a killed kelod")
        d = self.start_daemon()
        # A shell plug-in's forks carry its command line for a moment, so
        # the lookup may also find one of them beside it.
        d.wait_for_line(r"^kelod: keloplugin already running \(pid %d(?: \d+)*\), "
                        r"stopping it before the first launch$" % old,
                        timeout=20)
        new = self.wait_running(d)
        self.assertNotEqual(new, old)
        self.assertFalse(alive(old))
        self.assertIn(("INT", str(old)), signals_received())
        wait_until(lambda: plugin_processes() == [new], 3,
                   "one plug-in (now %s)" % plugin_processes())

    def test_shutdown_within_3s_while_preparing_and_a_request_is_stuck(self):
        if harness.GUEST:
            self.skipTest("holds the run log's FIFO open from this machine")
        self.vendor.slow_info(3600)
        os.makedirs(PKG_ROOT + "/log")
        run_log = PKG_ROOT + "/log/run.log"
        os.mkfifo(run_log)
        d = self.start_daemon()
        wait_until(self.vendor.info_requests, 10, "the first info query")
        stuck = threading.Thread(target=lambda: self.request_log(), daemon=True)
        stuck.start()
        # Opening the FIFO for writing without blocking succeeds once kelod
        # has it open for reading; kept open, its read never ends.
        writer = wait_until(lambda: self.open_writer(run_log), 10,
                            "the log request to open the run log")
        self.addCleanup(os.close, writer)
        began = time.monotonic()
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(10), 0)
        took = time.monotonic() - began
        # Under qemu-user the processes' own starts and exits add to it.
        self.assertLess(took, 6 if harness.kelod_emulated() else 4.5)
        self.assertEqual(d.count_lines(r"^kelod: shutting down$"), 1)

    @staticmethod
    def request_log():
        try:
            harness.http_get(7615, "/api/log", timeout=60)
        except OSError:
            pass  # cut off by the exit

    @staticmethod
    def open_writer(path):
        try:
            return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return None


if __name__ == "__main__":
    harness.main()
