"""Shared pieces of the supervision tests: a daemon started against the
stand-in vendor service, and what the plug-in stand-in reports."""

import json
import os
import shutil
import signal
import time

import harness
from vendor import Vendor

PKG_ROOT = "/root/.pkg/kelo"
CACHE = PKG_ROOT + "/app/cache"
SIGNALS_LOG = "/tmp/plugin-signals.log"
START_MASKS_LOG = "/tmp/plugin-start-masks.log"
PORT = 7615


def api(port=PORT):
    status, _, body = harness.http_get(port, "/api")
    assert status == 200, status
    return json.loads(body)


def signals_received():
    """(signal name, pid) pairs that stand-in plug-ins recorded."""
    try:
        text = read_text(SIGNALS_LOG)
    except FileNotFoundError:
        return []
    return [tuple(line.split()) for line in text.splitlines() if line.strip()]


def start_mask(pid):
    """The signal mask the stand-in plug-in with this pid was started with,
    as it recorded it, or None before it has."""
    try:
        text = read_text(START_MASKS_LOG)
    except FileNotFoundError:
        return None
    for line in text.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] == str(pid):
            return int(words[1], 16)
    return None


def wait_until(pred, timeout, what, interval=0.05, daemon=None):
    """pred's first true value within timeout seconds. A failure names what
    was awaited and, given the daemon, quotes every line it wrote."""
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0fs waiting for %s%s"
                                 % (timeout, what,
                                    "; lines:\n" + daemon.dump()
                                    if daemon else ""))
        time.sleep(interval)


def read_text(path):
    """The text of a file of the router."""
    return harness.router.read(path).decode()


def pid_of_plugin():
    """The pid in the pid file, or 0."""
    try:
        return int(read_text("/var/run/keloplugin.pid"))
    except (OSError, ValueError):
        return 0


def alive(pid):
    try:
        return read_text("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def end_plugins():
    """Kills every plug-in process the daemons of this sandbox started (they
    outlive a daemon that a test killed) and waits until they are gone."""
    for _ in range(50):
        pids = _pgrep_plugin()
        if not pids:
            return
        for pid in pids:
            try:
                harness.router.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)


def _pgrep_plugin():
    """The router's processes whose command line holds the plug-in's path,
    but this test."""
    out = harness.router.run(["pgrep", "-f", "/tmp/kelo/keloplugin"]).stdout
    return {int(p) for p in out.split()} - {os.getpid()}


def plugin_processes():
    """Live processes that match the plug-in's pattern, without the shell
    children of a plug-in script (they carry its command line) and without
    kelod's own lookups (pgrep's command line holds the pattern): one pid
    per running plug-in."""
    pids = _pgrep_plugin()
    return sorted(p for p in pids if alive(p) and parent(p) not in pids
                  and command_name(p) != "pgrep")


def command_name(pid):
    try:
        return read_text("/proc/%d/comm" % pid).strip()
    except OSError:
        return ""


def parent(pid):
    try:
        return int(read_text("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


# A plug-in that forks nothing: every process matching its pattern is the
# plug-in itself (or someone's lookup). It blocks in the shell's built-in
# read on a named pipe that its package brings and that it holds open for
# writing itself, so the read never ends; a router root has no interpreter
# but busybox's shell. quiet_package() gives its package.
QUIET_PLUGIN = "#!/bin/sh\nexec 3<>/tmp/kelo/quiet.fifo\nread line <&3\n"


def quiet_package(**files):
    """serve_package arguments of the quiet plug-in, with more files."""
    return {"exe": False, "files": {"keloplugin": QUIET_PLUGIN, **files},
            "fifos": ["quiet.fifo"]}


class SupervisionCase(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.addCleanup(end_plugins)
        for path in (PKG_ROOT, SIGNALS_LOG, START_MASKS_LOG, "/tmp/plugin-bind"):
            harness.remove_path(path)
        # The stand-in vendor's files are this machine's, also when kelod
        # runs in an emulated router.
        shutil.rmtree("/tmp/vendor", ignore_errors=True)
        self.vendor = Vendor(self)

    def start_daemon(self):
        d = self.start_kelod("-pkg", PKG_ROOT, "-port", str(PORT))
        d.wait_ready()
        return d

    def wait_msg(self, msg, timeout=20):
        wait_until(lambda: self.msg() == msg, timeout, "msg %r (now %r)"
                   % (msg, self.msg()))

    def msg(self):
        try:
            return api()["msg"]
        except OSError:
            return None

    def wait_running(self, d, timeout=20):
        self.wait_msg("running", timeout)
        pid = wait_until(pid_of_plugin, 5, "the pid file")
        wait_until(lambda: alive(pid), 5, "plug-in %d" % pid)
        return pid
