"""kelod's command line, start-up files, signals and shutdown, on the real
binary inside the router sandbox."""

import os
import random
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

PKG = "/tmp/pkg"
USAGE_LINES = ["package root dir (required)", "status page port (default 7615)"]


class CommandLine(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        harness.remove_path(PKG)

    def assertNothingWritten(self, what):
        for path in harness.DAEMON_FILES + [PKG]:
            self.assertFalse(harness.router.exists(path),
                             "%s: %s exists" % (what, path))

    def assertUsage(self, err, what):
        text = err.decode()
        for usage in USAGE_LINES:
            self.assertIn(usage, text, what)
        self.assertIn("-pkg", text, what)
        self.assertIn("-port", text, what)

    def test_missing_package_root(self):
        for args in [[], ["-pkg="], ["-pkg", ""], ["--pkg="], ["-port", "8080"],
                     ["stray", "-pkg", PKG]]:  # parsing stops at "stray"
            with self.subTest(args=args):
                r = self.run_kelod(*args)
                self.assertEqual(r.stderr, b"ERROR: -pkg is required\n")
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.returncode, 2)
                self.assertNothingWritten(args)

    def test_help(self):
        for args in [["-h"], ["-help"], ["--help"], ["--h"],
                     ["-pkg", PKG, "-h"], ["-port=1", "--help", "-nope"]]:
            with self.subTest(args=args):
                r = self.run_kelod(*args)
                self.assertEqual(r.returncode, 0)
                self.assertUsage(r.stderr, args)
                self.assertNotIn(b"ERROR", r.stderr)
                self.assertNothingWritten(args)

    def test_bad_command_line(self):
        # (arguments, a word the complaint must name)
        cases = [
            (["-nope"], "nope"),
            (["-pkg", PKG, "--verbose"], "verbose"),
            (["-pkg"], "pkg"),
            (["-pkg", PKG, "-port"], "port"),
            (["-pkg", PKG, "-port", "http"], "http"),
            (["-port=80x", "-pkg", PKG], "80x"),
            (["-pkg", PKG, "-port", ""], "port"),
        ]
        for args, word in cases:
            with self.subTest(args=args):
                r = self.run_kelod(*args)
                self.assertEqual(r.returncode, 2)
                lines = r.stderr.decode().splitlines()
                self.assertIn(word, lines[0] if lines else "")
                self.assertUsage(r.stderr, args)
                self.assertNotIn(b"ERROR: -pkg is required", r.stderr)
                self.assertNothingWritten(args)


class Running(harness.DaemonTestCase):
    def start(self, *args):
        d = self.start_kelod(*(args or ("-pkg", PKG)))
        d.wait_ready()
        return d

    def stop(self, d, sig=signal.SIGTERM):
        d.signal(sig)
        d.wait_for_line(r"^kelod: shutting down$")
        self.assertEqual(d.wait_exit(), 0)

    def test_flag_forms_start_the_daemon(self):
        for args in [["-pkg", PKG], ["--pkg", PKG], ["-pkg=" + PKG],
                     ["--pkg=" + PKG, "-port", "8080"],
                     ["-pkg", PKG, "-port=0"],
                     ["-pkg", PKG, "rest", "-bogus", "-port", "x"]]:
            with self.subTest(args=args):
                d = self.start(*args)
                self.assertTrue(harness.router.exists(harness.SERIAL_FILE))
                self.stop(d)

    def test_compatibility_files_at_start(self):
        arch = harness.machine().encode()
        d = self.start()
        self.assertEqual(harness.read_bytes(harness.SERIAL_FILE),
                         harness.SANDBOX_LAN_MAC.encode())
        self.assertEqual(harness.read_bytes(harness.MODEL_FILE),
                         b"openwrt-" + arch)
        self.assertEqual(harness.file_mode(harness.SERIAL_DIR), 0o755)
        self.assertEqual(harness.file_mode(harness.SERIAL_FILE), 0o644)
        self.assertEqual(harness.file_mode(harness.MODEL_FILE), 0o644)
        self.stop(d)

    def test_compatibility_files_rewritten_in_place(self):
        for path in (harness.SERIAL_FILE, harness.MODEL_FILE):
            harness.router.write(path, "an older and much longer content\n",
                                 0o600)
        d = self.start()
        self.assertEqual(harness.read_bytes(harness.SERIAL_FILE),
                         harness.SANDBOX_LAN_MAC.encode())
        self.assertTrue(harness.read_bytes(harness.MODEL_FILE)
                        .startswith(b"openwrt-"))
        self.assertNotIn(b"\n", harness.read_bytes(harness.MODEL_FILE))
        # Truncated and rewritten: the mode stays as it was.
        self.assertEqual(harness.file_mode(harness.SERIAL_FILE), 0o600)
        self.assertEqual(harness.file_mode(harness.MODEL_FILE), 0o600)
        self.stop(d)

    def test_sighup_has_no_effect(self):
        d = self.start()
        d.wait_ignoring(signal.SIGHUP)
        for _ in range(3):
            d.signal(signal.SIGHUP)
        # A SIGTERM right after still meets a running daemon whose first
        # shutdown line is the one for the signal.
        self.assertTrue(d.running())
        self.assertEqual(d.count_lines(r"shutting down"), 0)
        self.stop(d)

    def test_shutdown_terminates_plugin_and_monitor(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                plugin = self.start_plugin_standin()
                monitor = self.start_monitor_standin()
                # Neither pattern matches this one; it must survive.
                bystander = self.start_router_process(["sleep", "infinity"])
                d = self.start()
                self.stop(d, sig)
                self.assertExited(plugin, -signal.SIGTERM, msg="plug-in")
                self.assertExited(monitor, -signal.SIGTERM, msg="monitor")
                self.assertIsNone(bystander.poll())
                self.assertEqual(d.count_lines(r"supervisor exited"), 0)

    def test_shutdown_kills_what_ignores_sigterm(self):
        # A plug-in and a monitor that ignore SIGTERM get SIGKILL within the
        # shutdown's 3 s rather than running on unsupervised.
        plugin = self.start_plugin_standin(ignore=[signal.SIGTERM])
        monitor = self.start_monitor_standin(ignore=[signal.SIGTERM])
        # An admin's shell loop that names the plug-in's log and ignores
        # SIGTERM too: its command line matches, but it is not the plug-in,
        # and nothing kills it.
        bystander = self.start_router_process(
            ["sh", "-c", 'trap "" TERM; while :; do sleep 1; done',
             "/tmp/kelo/keloplugin.log"])
        d = self.start()
        self.stop(d)
        self.assertExited(plugin, -signal.SIGKILL, timeout=1, msg="plug-in")
        self.assertExited(monitor, -signal.SIGKILL, timeout=1, msg="monitor")
        time.sleep(0.5)
        self.assertIsNone(bystander.poll(), "the bystander was killed")

    def test_no_thread_at_start_is_an_error_not_a_crash(self):
        if harness.ROOT or harness.GUEST or harness.kelod_emulated():
            self.skipTest("runs kelod as another user directly (with prlimit, "
                          "which a router lacks), with a process limit that "
                          "qemu-user's own threads break")
        # RLIMIT_NPROC of 1 for a user of its own: kelod is that user's only
        # task, so it can start no thread.
        uid = random.randrange(100000, 200000)
        r = subprocess.run(["prlimit", "--nproc=1:1",
                            harness.runnable_copy(harness.kelod_bin()),
                            "-pkg", PKG], user=uid, group=uid,
                           extra_groups=[], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=harness.DEFAULT_TIMEOUT)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(b"kelod: start supervision task: start thread: "
                      b"Resource temporarily unavailable\n", r.stderr)

    def test_two_sigterms_one_shutdown(self):
        plugin = self.start_plugin_standin()
        d = self.start()
        d.signal(signal.SIGTERM)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0)
        self.assertEqual(d.count_lines(r"^kelod: shutting down$"), 1)
        self.assertExited(plugin, -signal.SIGTERM)


if __name__ == "__main__":
    harness.main()
