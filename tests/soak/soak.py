"""Shared pieces of the load and fault tests: what a running kelod holds
(descriptors, memory, threads, children), the plug-in processes of the
sandbox, and wrk runs.

The tests run inside the router sandbox like the whole-daemon tests
(tests/daemon), whose harness and stand-ins they use. Durations are bounded
for CI; the SOAK_* variables of each test file lengthen them for a manual
run.
"""

import hashlib
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
ROOT = os.path.dirname(TESTS)
sys.path.insert(0, os.path.join(TESTS, "daemon"))

import harness  # noqa: E402,F401  (re-exported for the test files)
import supervision  # noqa: E402,F401
from make_package import make_package  # noqa: E402  (path set by vendor)

WRK_SCRIPT = os.path.join(ROOT, "bench", "wrk_report.lua")
PLUGIN_PATTERN = "/tmp/kelo/keloplugin"


def env_seconds(name, default):
    return float(os.environ.get(name, default))


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def status_field(pid, key):
    """An integer field of /proc/<pid>/status (VmRSS in KiB, Threads)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/%d/status" % (key, pid))


def rss_kib(pid):
    return status_field(pid, "VmRSS")


def threads(pid):
    return status_field(pid, "Threads")


def _stat(pid):
    """(state, ppid) of a process, or None once it is gone."""
    try:
        with open("/proc/%s/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[1])
    except (OSError, IndexError, ValueError):
        return None


def children(pid):
    """{child pid: state} of every process whose parent is pid."""
    out = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = _stat(name)
            if st and st[1] == pid:
                out[int(name)] = st[0]
    return out


def zombie_children(pid):
    return {c for c, state in children(pid).items() if state == "Z"}


def live_plugins():
    """Pids of plug-in processes that are not zombies. The stand-in is a
    shell script whose command substitutions run in forked copies of itself,
    with its command line; a copy whose parent is a plug-in is not another
    plug-in."""
    out = subprocess.run(["pgrep", "-f", PLUGIN_PATTERN], capture_output=True,
                         text=True).stdout.split()
    pids = {int(p) for p in out if int(p) != os.getpid()}
    live = []
    for pid in sorted(pids):
        st = _stat(pid)
        if st and st[0] != "Z" and st[1] not in pids:
            live.append(pid)
    return live


def wait_no_plugins(timeout):
    """Waits until no plug-in process is alive; returns those still alive."""
    deadline = time.monotonic() + timeout
    while True:
        left = live_plugins()
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.1)


def wrk(url, connections, seconds, timeout=30):
    """Runs wrk against url; returns its figures (see bench/wrk_report.lua)
    with "errors", the sum of every kind of error, and "rate", requests per
    second."""
    out = subprocess.run(
        ["wrk", "-t%d" % min(connections, 2), "-c%d" % connections,
         "-d%ds" % max(1, round(seconds)),
         "--timeout", "%ds" % timeout, "-s", WRK_SCRIPT, url],
        check=True, capture_output=True, text=True).stdout
    m = re.search(r"^WRK (.*)$", out, re.M)
    if not m:
        raise AssertionError("wrk printed no figures:\n" + out)
    fig = {k: int(v) for k, v in (p.split("=") for p in m.group(1).split())}
    fig["errors"] = sum(fig[k] for k in
                        ("connect", "read", "write", "status", "timeout"))
    fig["rate"] = fig["requests"] / (fig["duration_us"] / 1e6)
    return fig


def settle(pid, baseline_fds, timeout=15):
    """Waits until kelod's descriptor count is back to baseline_fds (the
    connections of a load run close asynchronously); returns the count."""
    deadline = time.monotonic() + timeout
    while True:
        n = fd_count(pid)
        if n <= baseline_fds or time.monotonic() > deadline:
            return n
        time.sleep(0.2)


def mount_tmpfs(case, path, size):
    """Mounts a tmpfs of size (mount syntax, e.g. "64k") at path; it is
    unmounted when the test ends."""
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size,
                    "tmpfs", path], check=True)
    case.addCleanup(subprocess.run, ["umount", "-l", path])


def resize_tmpfs(path, size):
    subprocess.run(["mount", "-o", "remount,size=%s" % size, path], check=True)


# ------------------------------------------------------- the package cache

PACKAGE = supervision.CACHE + "/kelo.tar.gz"
DOWNLOAD_FILE = PACKAGE + ".tmp"
SIDE_FILE = supervision.CACHE + "/kelo.tar.gz.md5"
UPDATE_FLAG = "/tmp/kelo/kelo.update"
UNINSTALL_FLAG = "/tmp/kelo/kelo.uninstall"
BIG_MIB = 1


def md5_of(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def touch(path):
    open(path, "w").close()


def download_file_size():
    try:
        return os.path.getsize(DOWNLOAD_FILE)
    except FileNotFoundError:
        return 0


class CacheCase(supervision.SupervisionCase):
    """A daemon against the stand-in service, with packages that the test
    serves by name, faults included."""

    def setUp(self):
        super().setUp()
        self.packages = {}

    def package(self, name, big=False, behaviour=None):
        """The stand-in package `name` (version `name`), made once; its
        path. A big one carries a MiB of random bytes, too much for a small
        disk."""
        if name not in self.packages:
            path = os.path.join(self.vendor.dir, name + ".tar.gz")
            files = {"blob": os.urandom(BIG_MIB << 20)} if big else None
            make_package(path, version=name, behaviour=behaviour, files=files)
            self.packages[name] = path
        return self.packages[name]

    def serve(self, name, big=False, behaviour=None, **answer):
        """Makes the service name package `name`, sent with the answer
        fields of the stand-in service (rate, fault, cut, status); returns
        its MD5."""
        path = self.package(name, big, behaviour)
        self.vendor.control["packages"]["kelo.tar.gz"] = dict(answer,
                                                             file=path)
        self.vendor.control["info"] = {"default": {"package": "kelo.tar.gz"}}
        self.vendor._write()
        return md5_of(path)

    def assertCache(self, md5):
        """The package path holds exactly the package of md5 (None: no
        package), its side file says so, and no download file is there."""
        if md5 is None:
            self.assertFalse(os.path.exists(PACKAGE), "a package appeared")
        else:
            self.assertEqual(md5_of(PACKAGE), md5, "the package")
            self.assertEqual(supervision.read_text(SIDE_FILE), md5)
        self.assertFalse(os.path.exists(DOWNLOAD_FILE), "download file left")
