"""The router's time zone: in a router root (or an emulated router) whose
/etc/TZ holds "CST-8" (and which, as a router, has no /etc/localtime) and
with TZ unset, kelod's clock in /api, the header of each launch in the
plug-in's log and the plug-in's own dated lines are the router's local
time, eight hours ahead of UTC, as the router's busybox date says; and a
run-log line stamped with that date sorts among the plug-in's lines in
/api/log."""

import datetime
import os
import re
import shutil
import subprocess
import time

import harness
from supervision import (PKG_ROOT, SupervisionCase, api, quiet_package,
                         read_text, wait_until)

PLUGIN_LOG = "/tmp/kelo/keloplugin.log"
RUN_LOG = PKG_ROOT + "/log/run.log"
ZONE = "CST-8"
OFFSET = datetime.timedelta(hours=8)

# Writes one dated line when it starts, then blocks as the quiet plug-in.
DATED_PLUGIN = ("#!/bin/sh\n"
                "echo \"$(date '+%Y-%m-%d %H:%M:%S') plug-in up\"\n"
                "exec 3<>/tmp/kelo/quiet.fifo\nread line <&3\n")


def router_now():
    """The router's local time by its own clock (an emulated router's
    clock is its own)."""
    if harness.GUEST:
        utc = harness.router.run(["date", "-u", "+%Y-%m-%d %H:%M:%S"]).stdout
        return datetime.datetime.strptime(utc.decode().strip(),
                                          "%Y-%m-%d %H:%M:%S") + OFFSET
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None) + OFFSET


def router_date(fmt):
    """What the router's busybox date prints in the router's zone."""
    if harness.GUEST:
        out = harness.router.run(["date", "+" + fmt], env={"TZ": ZONE})
        if out.returncode != 0:
            raise AssertionError(out.stderr.decode())
        return out.stdout.decode().strip()
    out = subprocess.run([shutil.which("chroot"), harness.ROOT, "/bin/date",
                          "+" + fmt], env={"TZ": ZONE, "PATH": "/bin"},
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def seconds_apart(a, b):
    return abs((a - b).total_seconds())


def clock_seconds_apart(hms, when):
    """How far an HH:MM:SS clock reading is from the time of day of when,
    across midnight too."""
    t = datetime.datetime.strptime(hms, "%H:%M:%S")
    d = abs((t.hour * 3600 + t.minute * 60 + t.second)
            - (when.hour * 3600 + when.minute * 60 + when.second))
    return min(d, 86400 - d)


class RouterTimeZone(SupervisionCase):
    def test_local_time_from_etc_tz(self):
        if not harness.ROOT and not harness.GUEST:
            self.skipTest("needs a router root (run-in-router-root) or an "
                          "emulated router (run-in-guest)")
        # The router's files: the root's as this machine sees them, or the
        # emulated router's through its agent.
        router, root = harness.router, harness.ROOT
        self.assertFalse(router.exists(root + "/etc/localtime"))
        self.assertFalse(router.exists(root + "/etc/TZ"))
        router.write(root + "/etc/TZ", ZONE + "\n")
        self.addCleanup(router.remove, root + "/etc/TZ")
        # kelod starts without TZ: from this environment, or the router's
        # shell's.
        env = router.run(["env"]).stdout.decode() if harness.GUEST else os.environ
        self.assertNotIn("TZ=" if harness.GUEST else "TZ", env)

        self.vendor.serve_package(
            version="1.0", **{**quiet_package(), "files": {"keloplugin": DATED_PLUGIN}})
        d = self.start_daemon()
        self.wait_running(d)

        # /api's clock beside busybox date in the root and UTC + 8 h.
        shown = api()["timestamp"]
        self.assertLessEqual(clock_seconds_apart(shown, router_now()), 5, shown)
        busybox = datetime.datetime.strptime(
            router_date("%Y-%m-%d %H:%M:%S"), "%Y-%m-%d %H:%M:%S")
        self.assertLessEqual(clock_seconds_apart(shown, busybox), 5,
                             "kelod %s, busybox date %s" % (shown, busybox))

        # The launch header and the plug-in's own line.
        log = wait_until(lambda: "plug-in up" in read_text(PLUGIN_LOG)
                         and read_text(PLUGIN_LOG), 10, "the plug-in's line")
        header = re.search(r"=== keloplugin starting at (\S+ \S+) ===", log)
        self.assertIsNotNone(header, log)
        started = datetime.datetime.strptime(header.group(1), "%Y-%m-%d %H:%M:%S")
        self.assertLessEqual(seconds_apart(started, router_now()), 30, log)
        up = re.search(r"^(\S+ \S+) plug-in up$", log, re.M)
        plugin_time = datetime.datetime.strptime(up.group(1), "%Y-%m-%d %H:%M:%S")
        self.assertLessEqual(seconds_apart(plugin_time, started), 5, log)

        # A run-log line stamped by the root's date after the plug-in's line
        # sorts after it, one stamped before it sorts before it.
        time.sleep(1.1)
        after = router_date("%Y-%m-%d %H:%M:%S")
        before = (plugin_time - datetime.timedelta(seconds=1)).strftime(
            "%Y-%m-%d %H:%M:%S")
        router.write(RUN_LOG, "%s kelod: before the plug-in\n"
                     "%s kelod: after the plug-in\n" % (before, after))
        body = harness.http_get(7615, "/api/log")[2].decode()
        order = [line for line in body.split("\n")
                 if line in ("[kelod] before the plug-in", "[keloplugin] plug-in up",
                             "[kelod] after the plug-in")]
        self.assertEqual(order, ["[kelod] before the plug-in",
                                 "[keloplugin] plug-in up",
                                 "[kelod] after the plug-in"], body)


if __name__ == "__main__":
    harness.main()
