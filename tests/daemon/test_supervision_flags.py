"""What the running daemon does on a health tick: restart a dead plug-in,
hot-reload on the update flag, reset on the uninstall flag."""

import os
import random
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time

import harness
from supervision import (CACHE, PKG_ROOT, PORT, SupervisionCase, alive, api,
                         pid_of_plugin, plugin_processes, quiet_package,
                         read_text, signals_received, wait_until)

UPDATE = "/tmp/kelo/kelo.update"
UNINSTALL = "/tmp/kelo/kelo.uninstall"


def touch(path):
    harness.router.write(path, b"")


def child_running(parent_pid, exe):
    """The pid of a child of parent_pid whose command line begins with exe,
    or None."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % name, "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode()
        except (OSError, IndexError, ValueError):
            continue
        if ppid == parent_pid and argv0 == exe:
            return int(name)
    return None


def set_thread_limit(pid, uid, soft):
    """Sets the soft RLIMIT_NPROC of pid. Done as pid's own user: root
    here lacks CAP_SYS_RESOURCE, which another user's limits would need."""
    subprocess.run(["prlimit", "--pid", str(pid), "--nproc=%d:" % soft],
                   user=uid, group=uid, extra_groups=[], check=True)


class Health(SupervisionCase):
    def test_dead_plugin_is_restarted_within_one_tick(self):
        self.vendor.serve_package()
        d = self.start_daemon()
        pid = self.wait_running(d)
        harness.router.kill(pid, signal.SIGKILL)
        d.wait_for_line(r"^kelod: keloplugin died, restarting$", timeout=6)
        new = wait_until(lambda: pid_of_plugin() != pid and pid_of_plugin(),
                         5, "a new pid")
        wait_until(lambda: alive(new), 5, "the new plug-in")
        self.wait_msg("running", 5)
        self.assertEqual(api()["keloplugin_pid"], new)

    def test_dead_plugin_is_restarted_while_clients_poll(self):
        # Every /api request looks the plug-in up with pgrep; a lookup of one
        # request must never be taken for the plug-in by another's.
        self.vendor.serve_package(**quiet_package())
        d = self.start_daemon()
        old = self.wait_running(d)
        seen, failures, answers = set(), [], [0]
        stop = threading.Event()

        def poll():
            while not stop.is_set():
                try:
                    seen.add(api()["keloplugin_pid"])
                    answers[0] += 1
                except Exception as e:  # noqa: BLE001 - reported below
                    failures.append(repr(e))

        clients = [threading.Thread(target=poll) for _ in range(6)]
        for c in clients:
            c.start()
        try:
            wait_until(lambda: answers[0] >= 30, 10, "answers before the kill")
            harness.router.kill(old, signal.SIGKILL)
            d.wait_for_line(r"^kelod: keloplugin died, restarting$", timeout=12)
            new = wait_until(lambda: pid_of_plugin() != old and pid_of_plugin(),
                             5, "a new pid")
            wait_until(lambda: alive(new), 5, "the new plug-in")
            # Keep polling the new plug-in a while.
            after = answers[0]
            wait_until(lambda: answers[0] >= after + 60, 10, "answers after")
        finally:
            stop.set()
            for c in clients:
                c.join()
        self.assertEqual(failures, [])
        # Only ever the old plug-in (found, or recorded until the restart) or
        # the new one.
        self.assertLessEqual(seen, {old, new})

    def test_plugin_without_a_waiter_is_reaped_by_the_health_check(self):
        if harness.kelod_emulated():
            self.skipTest("under qemu-user every emulated process starts a "
                          "thread of qemu's own, so at the limit the plug-in "
                          "itself cannot start")
        # A thread limit that lets the plug-in be spawned but leaves no
        # thread for its waiter. RLIMIT_NPROC does not bind root, so kelod
        # runs as a user of its own here (its fixed files outside /tmp go
        # unwritten, which it ignores), with a package root in /tmp. The
        # plug-in forks nothing, and a large package keeps the unpacking
        # long enough to set the limit while it runs.
        uid = random.randrange(100000, 200000)
        root = "/tmp/pkg-user"
        harness.remove_path(root)
        self.vendor.serve_package(**quiet_package(ballast=bytes(64 << 20)))
        d = self.start_kelod("-pkg", root, "-port", "7615", uid=uid)
        d.wait_ready()
        self.wait_msg("running", 30)
        old = api()["keloplugin_pid"]
        mark = len(d.lines())
        harness.router.kill(old, signal.SIGKILL)
        tar = wait_until(lambda: child_running(d.pid, "/bin/tar"), 10,
                         "the unpacking of the restart")
        # Every task of this user is a thread of kelod, bar the unpacking;
        # room for one more: the plug-in, and then none for its waiter.
        threads = len(os.listdir("/proc/%d/task" % d.pid))
        set_thread_limit(d.pid, uid, threads + 1)
        line = d.wait_for_line(
            r"^kelod: cannot start the waiter of keloplugin \(pid (\d+)\): "
            r"start thread: Resource temporarily unavailable; the health "
            r"check reaps it$", timeout=10, start=mark)
        set_thread_limit(d.pid, uid, resource.getrlimit(resource.RLIMIT_NPROC)[1])
        unwaited = int(line.group(1))
        self.assertNotEqual(unwaited, tar)
        self.assertTrue(alive(unwaited))
        harness.router.kill(unwaited, signal.SIGKILL)
        # Reaped at the next health tick, which then restarts it.
        wait_until(lambda: not os.path.exists("/proc/%d" % unwaited), 7,
                   "the unwaited plug-in to be reaped")
        new = wait_until(lambda: (api()["keloplugin_pid"]
                                  not in (old, unwaited, 0)
                                  and api()["keloplugin_pid"]), 10,
                         "a restart")
        wait_until(lambda: alive(new), 5, "the new plug-in")
        self.assertTrue(d.running())

    def test_failed_restart_is_retried_every_tick(self):
        self.vendor.serve_package()
        d = self.start_daemon()
        pid = self.wait_running(d)
        harness.router.write(CACHE + "/kelo.tar.gz", b"not a package")
        harness.router.kill(pid, signal.SIGKILL)
        first = d.wait_for_line(r"^kelod: keloplugin died, restarting$", 6)
        # The tool's own output closes the message, in parentheses: GNU
        # tar's gzip says "not in gzip format", busybox's tar "invalid magic".
        msg = wait_until(lambda: re.fullmatch(
            r"restart failed: extract: exit status \d+ "
            r"\(.*(not in gzip|invalid magic).*\)",
            self.msg() or "", re.S), 5, "the restart failure")
        # GNU tar names itself as it was run; busybox's applet says "tar".
        self.assertIn("(tar: " if harness.ROOT or harness.GUEST else "/bin/tar",
                      msg.group(0))
        self.assertEqual(first.string, "kelod: keloplugin died, restarting")
        # Every tick tries again: each launch makes the work directory anew.
        seen = {harness.router.stat("/tmp/kelo").ino}
        wait_until(lambda: seen.add(harness.router.stat("/tmp/kelo").ino) or
                   len(seen) >= 3, 20, "two more launches", daemon=d)
        # ... but the line that the plug-in died was written once: the run
        # log on flash gets one line when a failure starts, not one a tick.
        self.assertEqual(d.count_lines(r"keloplugin died"), 1)

    def test_a_crash_loop_writes_one_line_and_one_when_it_ends(self):
        self.vendor.serve_package(behaviour="exit-after 1\n")
        d = self.start_daemon()
        self.wait_running(d)
        # Dead at every tick for three ticks and more: one line.
        d.wait_for_line(r"^kelod: keloplugin died, restarting$", 8)
        # A restart at each 5-second tick; the wait leaves room for a slow
        # or busy machine, and a failure shows what kelod wrote meanwhile.
        seen = set()
        wait_until(lambda: seen.add(pid_of_plugin()) or len(seen) >= 4, 40,
                   "three restarts", daemon=d)
        self.assertEqual(d.count_lines(r"keloplugin died"), 1)
        # The loop ends: a package whose plug-in stays up.
        self.vendor.serve_package(version="2.0")
        mark = len(d.lines())
        touch(UPDATE)
        d.wait_for_line(r"^kelod: keloplugin keeps running after \d+ failures "
                        r"in \d+s$", 20, start=mark)

    def test_update_flag_downloads_new_package_and_relaunches(self):
        self.vendor.serve_package(version="1.0")
        d = self.start_daemon()
        old = self.wait_running(d)
        new_md5 = self.vendor.serve_package(version="2.0")
        mark = len(d.lines())
        touch(UPDATE)
        d.wait_for_line(r"^kelod: cloud update flag detected, hot-reloading$",
                        6, start=mark)
        line = d.wait_for_line(r"^kelod: cache outdated \(local=(\w+) "
                               r"remote=(\w+)\), downloading$", 5, start=mark)
        self.assertEqual(line.group(2), new_md5)
        d.wait_for_line(r"^kelod: keloplugin downloaded and cached \(md5=%s\)$"
                        % new_md5, 10, start=mark)
        new = wait_until(lambda: pid_of_plugin() != old and pid_of_plugin(),
                         10, "the relaunch")
        self.assertIn(("TERM", str(old)), signals_received())
        self.wait_msg("running", 5)
        self.assertEqual(api()["ver"], "2.0")
        self.assertFalse(harness.router.exists(UPDATE))
        self.assertTrue(alive(new))

    def test_update_flag_with_current_cache_still_relaunches(self):
        md5 = self.vendor.serve_package(version="1.0")
        d = self.start_daemon()
        old = self.wait_running(d)
        mark = len(d.lines())
        touch(UPDATE)
        # The next 5-second tick sees the flag; then an info request and the
        # cached package's MD5, which a sanitizer build on a busy machine
        # can make take seconds.
        d.wait_for_line(r"^kelod: cache already up-to-date \(md5=%s\)$" % md5,
                        12, start=mark)
        wait_until(lambda: pid_of_plugin() != old, 5, "the relaunch")
        self.assertEqual(len(self.vendor.package_requests()), 1)

    def test_hot_reload_pauses_even_when_the_plugin_exits_at_once(self):
        # This plug-in handles SIGTERM the moment it comes and exits; the
        # relaunch still waits 500 ms after it. An admin's process that
        # names the plug-in's log and ignores SIGTERM is not the plug-in: it
        # is never killed.
        self.vendor.serve_package(behaviour="quick-term\n")
        d = self.start_daemon()
        old = self.wait_running(d)
        bystander = self.start_router_process(
            ["sh", "-c", 'trap "" TERM; while :; do sleep 1; done',
             "/tmp/kelo/keloplugin.log"])
        touch(UPDATE)
        wait_until(lambda: ("TERM", str(old)) in signals_received(), 10,
                   "the old plug-in's SIGTERM", interval=0.002)
        termed = time.monotonic()
        wait_until(lambda: pid_of_plugin() not in (0, old), 10,
                   "the relaunch", interval=0.002)
        relaunched = time.monotonic()
        self.assertGreaterEqual(relaunched - termed, 0.45)
        self.wait_msg("running", 5)
        time.sleep(3.5)  # past the SIGKILL of what is left of the plug-in
        self.assertIsNone(bystander.poll(), "a bystander was killed")

    def test_an_admins_tail_is_not_the_plugin(self):
        # `tail -f` of the plug-in's log matches the plug-in's pattern. It
        # neither passes for a live plug-in (the dead plug-in is restarted)
        # nor gets the signals of a reset, a hot reload or a restart.
        self.vendor.serve_package()
        d = self.start_daemon()
        old = self.wait_running(d)
        tail = self.start_router_process(["tail", "-f", "/tmp/kelo/keloplugin.log"])
        mark = len(d.lines())
        harness.router.kill(old, signal.SIGKILL)
        d.wait_for_line(r"^kelod: keloplugin died, restarting$", 7, start=mark)
        new = wait_until(lambda: pid_of_plugin() not in (0, old) and
                         pid_of_plugin(), 10, "the restart")
        self.assertEqual(api()["keloplugin_pid"], new)
        touch(UNINSTALL)
        new2 = wait_until(lambda: pid_of_plugin() not in (0, new) and
                          pid_of_plugin(), 15, "the reset's relaunch")
        touch(UPDATE)
        wait_until(lambda: pid_of_plugin() not in (0, new2), 15,
                   "the hot reload's relaunch")
        self.wait_msg("running", 10)
        self.assertIsNone(tail.poll(), "the admin's tail was killed")

    def test_the_plugins_log_stays_bounded(self):
        # Two lines of about 100 000 bytes a second: past the 512 KiB bound within
        # three seconds.
        self.vendor.serve_package(behaviour="chatty-long 2\n")
        d = self.start_daemon()
        self.wait_running(d)
        log = "/tmp/kelo/keloplugin.log"
        wait_until(lambda: harness.router.stat(log).size > 512 * 1024, 10,
                   "a big log")

        def largest_within(seconds):
            most, end = 0, time.monotonic() + seconds
            while time.monotonic() < end:
                most = max(most, harness.router.stat(log).size)
                time.sleep(0.1)
            return most
        # Trimmed every 2 s to its newest 256 KiB, it never holds more than
        # the bound and a few seconds' worth.
        self.assertLess(largest_within(8), 512 * 1024 + 6 * 200000)
        # The same while the supervision loop is held for a minute by a hot
        # reload whose info request never gets an answer: the trim does
        # not wait for the loop.
        self.vendor.slow_info(3600)
        mark = len(d.lines())
        touch(UPDATE)
        d.wait_for_line(r"^kelod: cloud update flag detected, hot-reloading$",
                        10, start=mark)
        self.assertLess(largest_within(15), 512 * 1024 + 6 * 200000)
        self.assertEqual(self.msg(), "cloud update, hot-reloading")
        text = harness.read_bytes(log)
        self.assertRegex(text, rb"^=== kelod trimmed this log at "
                         rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: older lines "
                         rb"removed ===\n")
        # The log view shows the newest lines, each long one cut to its
        # first 512 bytes and told how much is left out.
        body = harness.http_get(PORT, "/api/log")[2].decode()
        self.assertRegex(body, r"\[keloplugin\] .{512}… \(99480 more bytes\)")
        self.assertRegex(body, r"\[keloplugin\] \d\d:\d\d:\d\d tick \d+")

    def test_uninstall_flag_resets_a_plugin_that_ignores_sigint(self):
        self.vendor.serve_package(behaviour="ignore-int\n")
        touch("/tmp/plugin-bind")  # the user binds the router in the app
        d = self.start_daemon()
        old = self.wait_running(d)
        wait_until(lambda: api()["bound"], 5, "binding")
        self.assertTrue(harness.router.exists(CACHE + "/activate_status"))
        touch("/tmp/.kelo_whoami.txt")
        harness.router.remove("/tmp/plugin-bind")  # ... and unbinds it again
        mark = len(d.lines())
        touch(UNINSTALL)
        touch(UPDATE)  # both flags: only the reset
        d.wait_for_line(r"^kelod: cloud uninstall flag detected \(user unbound "
                        r"router\), resetting to initial state$", 6, start=mark)
        new = wait_until(lambda: pid_of_plugin() not in (0, old) and
                         pid_of_plugin(), 10, "the relaunch")
        self.assertIn(("INT", str(old)), signals_received())
        self.assertNotIn(("TERM", str(old)), signals_received())
        self.assertFalse(alive(old), "SIGKILL after the grace")
        self.wait_msg("running (waiting for binding)", 5)
        self.assertFalse(harness.router.exists("/tmp/.kelo_whoami.txt"))
        self.assertFalse(harness.router.exists(CACHE + "/activate_status"))
        self.assertEqual(read_text(harness.SERIAL_FILE),
                         harness.SANDBOX_LAN_MAC)
        self.assertTrue(alive(new))
        # The reset emptied the work directory, update flag included. A
        # tick looks at the flags before the plug-in, so the tick that
        # notices this kill shows that neither flag is left: it restarts the
        # plug-in instead of hot-reloading.
        mark = len(d.lines())
        harness.router.kill(new, signal.SIGKILL)
        d.wait_for_line(r"^kelod: keloplugin died, restarting$", 7,
                        start=mark)
        self.assertEqual(d.count_lines(r"cloud update flag detected"), 0)
        self.assertTrue(harness.router.exists(CACHE + "/kelo.tar.gz"))

    def test_hot_reload_never_runs_two_plugins(self):
        # The old plug-in takes 2 s to exit after SIGTERM; the new one may
        # start only once it is gone.
        self.vendor.serve_package(behaviour="slow-term 2\n")
        d = self.start_daemon()
        old = self.wait_running(d)
        mark = len(d.lines())
        most, stop = [0], threading.Event()

        def watch():
            while not stop.is_set():
                most[0] = max(most[0], len(plugin_processes()))
                time.sleep(0.02)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            touch(UPDATE)
            d.wait_for_line(r"^kelod: cache already up-to-date", 7, start=mark)
            new = wait_until(lambda: pid_of_plugin() not in (0, old)
                             and pid_of_plugin(), 10, "the relaunch")
            wait_until(lambda: alive(new), 5, "the new plug-in")
            self.wait_msg("running", 5)
        finally:
            stop.set()
            watcher.join()
        self.assertIn(("TERM", str(old)), signals_received())
        self.assertFalse(alive(old))
        self.assertEqual(most[0], 1, "old and new plug-in ran at once")

    def test_standard_error_without_a_reader_ends_nothing(self):
        # kelod's standard error on a pipe whose reader goes away (the init
        # script's log reader killed): its next line must not end it, and
        # the plug-in stays supervised.
        if harness.GUEST:
            self.skipTest("in an emulated router kelod's standard error is "
                          "the agent's connection, not a pipe of the test")
        self.vendor.serve_package(**quiet_package())
        p = self.start_process([harness.kelod_bin(), "-pkg", PKG_ROOT,
                                "-port", str(PORT)], stderr=subprocess.PIPE)
        self.wait_msg("running", 20)
        old = wait_until(pid_of_plugin, 5, "the pid file")
        p.stderr.close()
        harness.router.kill(old, signal.SIGKILL)  # kelod writes "keloplugin died" next
        new = wait_until(lambda: pid_of_plugin() not in (0, old)
                         and pid_of_plugin(), 10, "the restart")
        wait_until(lambda: alive(new), 5, "the new plug-in")
        self.assertIsNone(p.poll(), "kelod ended with %s" % p.returncode)
        # What kelod starts gets SIGPIPE back at its default; SIGHUP stays
        # ignored. (Under qemu-user the masks in /proc are qemu's own.)
        if not harness.kelod_emulated():
            ignored = harness._signal_mask(new, "SigIgn")
            self.assertNotIn(signal.SIGPIPE, ignored)
            self.assertIn(signal.SIGHUP, ignored)
        self.assertIn(signal.SIGPIPE, harness._signal_mask(p.pid, "SigIgn"))
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=10), 0)

    def test_connection_flood_at_the_file_limit_restarts_nothing(self):
        # kelod at procd's usual 1,024 open files, 1,100 connections held
        # from many LAN addresses for more than two health ticks: the
        # plug-in keeps running, and kelod keeps descriptors for itself.
        if harness.GUEST:
            self.skipTest("needs prlimit and many loopback addresses of the "
                          "router as clients")
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE,
                        (soft, hard))
        self.vendor.serve_package(**quiet_package())
        d = self.start_daemon()
        pid = self.wait_running(d)
        subprocess.run(["prlimit", "--pid", str(d.pid), "--nofile=1024:1024"],
                       check=True)
        mark = len(d.lines())
        held = []
        for i in range(1100):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.addCleanup(s.close)
            s.bind(("127.0.%d.%d" % (1 + i // 200, 2 + i % 200), 0))
            s.settimeout(1)
            try:
                s.connect(("127.0.0.1", PORT))
                s.sendall(b"GET /api HTTP/1.1\r\nHost: router\r\nX-Slow: ")
            except OSError:
                pass  # refused or reset: the server keeps its bound
            held.append(s)
        most = 0
        end = time.monotonic() + 12
        while time.monotonic() < end:
            most = max(most, len(os.listdir("/proc/%d/fd" % d.pid)))
            time.sleep(0.2)
        print("kelod's open files under the flood: at most %d" % most,
              file=sys.stderr)
        self.assertEqual(d.count_lines(r"keloplugin died"), 0, d.lines()[mark:])
        self.assertEqual(pid_of_plugin(), pid)
        self.assertTrue(alive(pid))
        self.assertLess(most, 200)
        # Every connection is gone: those past the caps at once, the
        # requests that never finished at the time-out.
        still_open = 0
        for s in held:
            try:
                s.settimeout(0.01)
                if s.recv(1) != b"":
                    still_open += 1
            except TimeoutError:
                still_open += 1
            except OSError:
                pass  # reset, or never connected
            s.close()
        self.assertEqual(still_open, 0)
        self.assertEqual(api()["keloplugin_pid"], pid)

    def test_reset_without_a_serial_writes_the_zero_mac(self):
        # No interface with a usable MAC: the serial probed at start is
        # empty. The sandbox's interfaces are deleted for this test and made
        # again afterwards.
        if harness.GUEST:
            self.skipTest("an emulated router's WAN carries the test's agent")
        subprocess.run(["ip", "link", "del", "wan"], check=True)
        lan = os.environ.get("SANDBOX_LAN", "br-lan")
        subprocess.run(["ip", "link", "set", lan, "down"], check=True)
        subprocess.run(["ip", "link", "set", lan, "address",
                        "00:00:00:00:00:00"], stderr=subprocess.DEVNULL)
        self.addCleanup(self._restore_network, lan)
        if read_text("/sys/class/net/%s/address" % lan).strip() != \
                "00:00:00:00:00:00":
            subprocess.run(["ip", "link", "del", lan], check=True)
        self.vendor.serve_package()
        d = self.start_daemon()
        self.wait_running(d)
        self.assertEqual(read_text(harness.SERIAL_FILE), "")
        touch(UNINSTALL)
        self.wait_msg("running (waiting for binding)", 12)
        self.assertEqual(read_text(harness.SERIAL_FILE), "00:00:00:00:00:00")

    def _restore_network(self, lan):
        subprocess.run(["ip", "link", "del", lan], stderr=subprocess.DEVNULL)
        kind = "bridge" if lan in ("br-lan", "br0") else "dummy"
        for cmd in (["link", "add", lan, "type", kind],
                    ["link", "set", lan, "address", harness.SANDBOX_LAN_MAC],
                    ["addr", "add", "192.168.1.1/24", "dev", lan],
                    ["link", "set", lan, "up"],
                    ["link", "add", "wan", "type", "veth", "peer", "name",
                     "wan-peer"],
                    ["addr", "add", "10.0.2.15/24", "dev", "wan"],
                    ["link", "set", "wan", "up"],
                    ["link", "set", "wan-peer", "up"],
                    ["route", "add", "default", "via", "10.0.2.2", "dev",
                     "wan", "src", "10.0.2.15"]):
            subprocess.run(["ip"] + cmd, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    harness.main()
