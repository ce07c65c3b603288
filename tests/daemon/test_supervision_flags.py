"""What the running daemon does on a health tick: restart a dead plug-in,
hot-reload on the update flag, reset on the uninstall flag."""

import os
import re
import signal
import subprocess
import time

import harness
from supervision import (CACHE, SupervisionCase, alive, api, pid_of_plugin,
                         read_text, signals_received, wait_until)

UPDATE = "/tmp/kelo/kelo.update"
UNINSTALL = "/tmp/kelo/kelo.uninstall"


def touch(path):
    open(path, "w").close()


class Health(SupervisionCase):
    def test_dead_plugin_is_restarted_within_one_tick(self):
        self.vendor.serve_package()
        d = self.start_daemon()
        pid = self.wait_running(d)
        os.kill(pid, signal.SIGKILL)
        d.wait_for_line(r"^kelod: keloplugin died, restarting$", timeout=6)
        new = wait_until(lambda: pid_of_plugin() != pid and pid_of_plugin(),
                         5, "a new pid")
        wait_until(lambda: alive(new), 5, "the new plug-in")
        self.wait_msg("running", 5)
        self.assertEqual(api()["keloplugin_pid"], new)

    def test_failed_restart_is_retried_every_tick(self):
        self.vendor.serve_package()
        d = self.start_daemon()
        pid = self.wait_running(d)
        with open(CACHE + "/kelo.tar.gz", "wb") as f:
            f.write(b"not a package")
        os.kill(pid, signal.SIGKILL)
        first = d.wait_for_line(r"^kelod: keloplugin died, restarting$", 6)
        # The tool's own output closes the message, in parentheses: GNU
        # tar's gzip says "not in gzip format", busybox's tar "invalid magic".
        msg = wait_until(lambda: re.fullmatch(
            r"restart failed: extract: exit status \d+ "
            r"\(.*(not in gzip|invalid magic).*\)",
            self.msg() or "", re.S), 5, "the restart failure")
        # GNU tar names itself as it was run; busybox's applet says "tar".
        self.assertIn("(tar: " if harness.ROOT else "/bin/tar", msg.group(0))
        d.wait_for_line(r"^kelod: keloplugin died, restarting$", 7,
                        start=len(d.lines()))
        self.assertGreaterEqual(d.count_lines(r"keloplugin died"), 2)
        self.assertEqual(first.string, "kelod: keloplugin died, restarting")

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
        self.assertFalse(os.path.exists(UPDATE))
        self.assertTrue(alive(new))

    def test_update_flag_with_current_cache_still_relaunches(self):
        md5 = self.vendor.serve_package(version="1.0")
        d = self.start_daemon()
        old = self.wait_running(d)
        mark = len(d.lines())
        touch(UPDATE)
        d.wait_for_line(r"^kelod: cache already up-to-date \(md5=%s\)$" % md5,
                        7, start=mark)
        wait_until(lambda: pid_of_plugin() != old, 5, "the relaunch")
        self.assertEqual(len(self.vendor.package_requests()), 1)

    def test_uninstall_flag_resets_a_plugin_that_ignores_sigint(self):
        self.vendor.serve_package(behaviour="ignore-int\n")
        touch("/tmp/plugin-bind")  # the user binds the router in the app
        d = self.start_daemon()
        old = self.wait_running(d)
        wait_until(lambda: api()["bound"], 5, "binding")
        self.assertTrue(os.path.exists(CACHE + "/activate_status"))
        touch("/tmp/.kelo_whoami.txt")
        os.remove("/tmp/plugin-bind")  # ... and unbinds it again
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
        self.assertFalse(os.path.exists("/tmp/.kelo_whoami.txt"))
        self.assertFalse(os.path.exists(CACHE + "/activate_status"))
        self.assertEqual(read_text(harness.SERIAL_FILE),
                         harness.SANDBOX_LAN_MAC)
        self.assertTrue(alive(new))
        # The reset emptied the work directory, update flag included: the
        # next tick finds neither flag, so no hot reload follows.
        time.sleep(5.5)
        self.assertEqual(d.count_lines(r"cloud update flag detected"), 0)
        self.assertTrue(os.path.exists(CACHE + "/kelo.tar.gz"))

    def test_reset_without_a_serial_writes_the_zero_mac(self):
        # No interface with a usable MAC: the serial probed at start is
        # empty. The sandbox's interfaces are deleted for this test and made
        # again afterwards.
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
