"""The chaos hour: kelod started as the router's init script starts it, against
one random, seeded schedule of what a household, the cloud and the vendor do,
with its promises checked every ~100 ms and a month's budgets measured.

Run it inside the router sandbox (scripts/chaos.sh does, through
tests/sandbox/run-in-router-root, with the static router kelod):

    CHAOS_MINUTES  length of the schedule (default 3)
    CHAOS_SEED     seed of the schedule (default: a random one, printed);
                   the same seed gives the same schedule again
    CHAOS_TAIL=0   no admin's tail beside, to tell its effects from others'

What it throws, each at a time and with a length drawn from the seed: the
plug-in killed (SIGKILL, SIGTERM, SIGSEGV); a crash loop (a package whose
plug-in exits at once, installed by an update); the update flag, the
uninstall flag or both, some during a download; the info service down (an
error status, no reply, a reply that takes 15 s) or answering garbage; new
package versions, some with a chatty plug-in (100 kB lines, or hundreds of
short ones a second); downloads that are slow, stall, are cut short or do
not match their MD5; a full /tmp and a full package root; 1 to 20 status
pages polling /api and /api/log once a second; a device opening connections
until kelod's open-file limit; requests that never finish (a byte every few
seconds); SIGKILL of kelod, restarted 5 s later as procd does. An admin's
`tail -f /tmp/kelo/keloplugin.log` runs beside all the while.

The checks, every ~100 ms:
  two-plugins   never two live plug-in processes (processes whose program,
                or whose script run by the shell, is /tmp/kelo/keloplugin;
                a forked copy of the script whose parent is a plug-in is the
                same plug-in).
  plugin-down   a plug-in runs within 10 s once one should, and stays so:
                "should" holds at a moment when kelod runs (from 3 s after
                its start until it is killed on purpose) and has answered
                /api within the last 1.5 s with a progress text of the
                supervising loop ("running", "running (waiting for
                binding)", "keloplugin died, restarting", or a failed
                restart, hot reload or reset), neither flag file is present
                (the cloud's request not yet taken), the cached package is
                one whose plug-in runs (not the crash loop's) and /tmp is
                not being held full. When "should" has held without a break
                for 10 s and no live plug-in was seen in that time, that is
                a violation. A flag action in progress breaks it: its
                progress text is set before its flag is removed. A plug-in
                that the run kills was running, so the 10 s count from the
                kill.
  cache         the package in the cache is absent or whole: its MD5 is that
                of a package the vendor served, and the side file names it
                (a mismatch is allowed for 2 s: the side file is written just
                after the rename); no package is ever a partial file.
  api           /api answers 200 within 1 s whenever kelod runs (from 3 s
                after its start until it is killed on purpose); a refused
                connection is retried within that second.
  kelod-died    kelod ends only when killed on purpose. An orderly exit after
                a failed first launch while /tmp was full is listed, not
                counted, unless it comes 5 times in a row (a plug-in seen
                running in between breaks the row): procd gives up then.
  tail-killed   the admin's tail never dies of a signal (the driver sends it
                none until the end).

The budgets, sampled once a second, each with its peak and end value and a
limit: kelod's resident memory, threads and open files; what kelod and the
plug-in hold in /tmp (the work directory, and files there they keep open
after they were removed); the plug-in's log; the bytes written under the
package root (downloads, the run log), reported per hour.

It prints what it threw, how many checks ran, every violation with its time,
the budgets and the seed, and fails (exit status 1) on any violation.
"""

import collections
import errno
import hashlib
import heapq
import http.client
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
SOURCE = os.path.dirname(TESTS)
sys.path.insert(0, os.path.join(TESTS, "soak"))

from soak import (PACKAGE, SIDE_FILE, UNINSTALL_FLAG, UPDATE_FLAG, _stat,  # noqa: E402
                  fd_count, harness, make_package, rss_kib, supervision,
                  threads, touch)
from vendor import Vendor  # noqa: E402  (path set by soak)

TAIL = os.environ.get("CHAOS_TAIL", "1") != "0"
MINUTES = float(os.environ.get("CHAOS_MINUTES", "3"))
SEED = int(os.environ.get("CHAOS_SEED") or random.SystemRandom().randrange(1, 10**9))

PORT = supervision.PORT
PKG_ROOT = supervision.PKG_ROOT
RUN_LOG = PKG_ROOT + "/log/run.log"
PLUGIN_EXE = harness.PLUGIN_EXE
PLUGIN_LOG = "/tmp/kelo/keloplugin.log"
ROOT = harness.ROOT
INIT_SCRIPT = os.path.join(SOURCE, "packaging", "openwrt", "kelod.init")
ROUTER_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
VENDOR_DIR = "/run/chaos-vendor"
# What procd would send to the system log: kelod's standard output and the
# shell's complaints.
SYSLOG = "/run/chaos-syslog"

# The sandbox's /tmp gets a router's size (half of 64 MiB of memory), the
# package root a small flash partition of its own.
TMP_SIZE = "32m"
PKG_ROOT_SIZE = "8m"
FILLER = "chaos-filler"
# What procd gives kelod: its open-file limit and the pause before a respawn.
NOFILE = 1024
RESPAWN_SECONDS = 5
# procd gives up after this many exits in a row of runs shorter than an hour
# (the init script's respawn 3600 5 5). The run's own kills of kelod are
# respawned regardless; exits after a failed first launch count.
PROCD_RETRIES = 5
# kelod's start-up (probes, the listener) before /api must answer.
STARTUP_SECONDS = 3
PLUGIN_DEADLINE = 10
API_DEADLINE = 1.0
SIDE_FILE_GRACE = 2.0
CHECK_PERIOD = 0.1
# One device on the LAN that floods and trickles; the pages each have their
# own address, the checks theirs.
ROGUE_ADDRESS = "127.0.0.66"
CHECK_ADDRESS = "127.0.0.1"
MEAN_GAP_SECONDS = 5.0
BIG_BLOB = 512 << 10

# Budgets: (label, limit, unit), for the static router build. Its memory
# peaked at 2 MiB in ten minutes of chaos; twice that leaves room for the
# allocator's noise and none for a leak of an hour's events. Threads: the
# main, listener and supervision tasks, the server's own thread and its
# watchdog, a waiter, an update check and at most 40 connections. Open
# files: 40 connections with a file each and the 64 kept for supervision. /tmp: the plug-in's log trimmed
# at 512 KiB at each 5-second check plus five seconds of the loudest chatter
# (one 100 kB line a second) and the unpacked package. Writes to flash: the
# downloads the schedule asks for (a new version every ~50 s, packages of up
# to half a MiB) and a run log whose repeated failures are rate-limited.
BUDGETS = collections.OrderedDict([
    ("kelod_rss_kib", ("kelod RSS", 4 << 10, "KiB")),
    ("kelod_threads", ("kelod threads", 48, "")),
    ("kelod_fds", ("kelod open files", 144, "")),
    ("tmp_kib", ("/tmp held by kelod+plug-in", 2 << 10, "KiB")),
    ("plugin_log_kib", ("plug-in log", 1536, "KiB")),
    ("flash_downloads_kib_h", ("package root: downloads per hour", 64 << 10, "KiB/h")),
    ("flash_runlog_kib_h", ("package root: run log per hour", 512, "KiB/h")),
])

SUPERVISING_MSGS = ("running", "running (waiting for binding)",
                    "keloplugin died, restarting")
SUPERVISING_PREFIXES = ("restart failed: ", "hot-reload failed: ",
                        "reset failed: ")


def now():
    return time.monotonic()


# ------------------------------------------------------------- the schedule

# kind: (weight, what it does)
KINDS = collections.OrderedDict([
    ("kill-plugin", 6),
    ("update-flag", 2),
    ("uninstall-flag", 1.5),
    ("both-flags", 1),
    ("info-outage", 2),
    ("info-garbage", 2),
    ("download-fault", 4),
    ("new-version", 2.5),
    ("crash-loop", 1.5),
    ("fill-tmp", 1.5),
    ("fill-pkg-root", 1.5),
    ("pages", 2),
    ("flood", 2),
    ("slow-senders", 2),
    ("kill-kelod", 1.5),
])


def make_schedule(seed, seconds):
    """[(offset in seconds, kind, parameters)], in time order; the same seed
    and length give the same list."""
    rng = random.Random(seed)
    events, t = [], 8.0  # the first start and download come first
    kinds, weights = list(KINDS), list(KINDS.values())
    while True:
        t += rng.expovariate(1.0 / MEAN_GAP_SECONDS)
        if t >= seconds - 5:
            return events
        kind = rng.choices(kinds, weights)[0]
        events.append((round(t, 2), kind, params(rng, kind)))


def params(rng, kind):
    if kind == "kill-plugin":
        return {"signal": rng.choice(["SIGKILL", "SIGTERM", "SIGSEGV"])}
    if kind in ("info-outage",):
        return {"mode": rng.choice(["status-500", "no-reply", "slow-15s"]),
                "seconds": rng.randint(5, 60)}
    if kind == "info-garbage":
        return {"body": rng.choice(["binary", "words", "bad-md5", "huge"]),
                "seconds": rng.randint(5, 30)}
    if kind == "download-fault":
        return {"fault": rng.choice(["slow", "stall", "truncate", "wrong-md5"]),
                "seconds": rng.randint(20, 45),
                # A flag the cloud drops while the download runs.
                "flag_after": rng.choice([None, None, 2, 5]),
                "flag": rng.choice(["update", "uninstall", "both"])}
    if kind == "new-version":
        return {"flavour": rng.choice(["plain", "plain", "chatty-long",
                                       "chatty-short"]),
                "flag": rng.random() < 0.5}
    if kind == "crash-loop":
        return {"seconds": rng.randint(10, 40)}
    if kind in ("fill-tmp", "fill-pkg-root"):
        return {"seconds": rng.randint(5, 40)}
    if kind == "pages":
        return {"count": rng.randint(1, 20)}
    if kind == "flood":
        return {"connections": rng.randint(100, NOFILE + 200),
                "seconds": rng.randint(3, 15)}
    if kind == "slow-senders":
        return {"connections": rng.randint(1, 20),
                "seconds": rng.randint(10, 60)}
    return {}


# -------------------------------------------------------------- processes

def _cmdline(pid):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def live_plugins():
    """Pids of live plug-in processes: the program, or the script a shell
    runs, is the plug-in executable; a forked copy of the script (its
    command substitutions) counts with its parent."""
    exe = PLUGIN_EXE.encode()
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        argv = _cmdline(name)
        if exe in argv[:2]:
            st = _stat(name)
            if st and st[0] != "Z":
                found[int(name)] = st[1]
    return sorted(p for p, ppid in found.items() if ppid not in found)


def held_in_tmp_kib(pids):
    """KiB of /tmp that the work directory takes, plus files under /tmp that
    these processes hold open after they were removed."""
    total = 0
    for top, _, files in os.walk(harness.WORK_DIR):
        for f in files:
            try:
                total += os.lstat(os.path.join(top, f)).st_blocks * 512
            except OSError:
                pass
    seen = set()
    for pid in pids:
        try:
            fds = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            path = "/proc/%d/fd/%s" % (pid, fd)
            try:
                target = os.readlink(path)
                if "/tmp/" not in target or not target.endswith(" (deleted)"):
                    continue
                st = os.stat(path)
            except OSError:
                continue
            if (st.st_dev, st.st_ino) not in seen:
                seen.add((st.st_dev, st.st_ino))
                total += st.st_blocks * 512
    return total // 1024


def tail_of(path, lines=4):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 4096))
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return []
    return [line[:200] for line in text.splitlines()[-lines:]]


def get(path, source, timeout):
    """(status, body) of GET path from a source address."""
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout,
                                      source_address=(source, 0))
    try:
        conn.request("GET", path, headers={"Connection": "close"})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


# ------------------------------------------------------------------ driver

class Chaos(supervision.SupervisionCase):
    """One run of the schedule; see the module's text."""

    def setUp(self):
        super().setUp()
        # The vendor is in the cloud: a full /tmp on the router must not
        # reach its files, so it moves to /run.
        self.vendor.proc.kill()
        self.vendor.proc.wait()
        harness.remove_path(VENDOR_DIR)
        self.vendor = Vendor(self, directory=VENDOR_DIR)
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        subprocess.run(["mount", "-o", "remount,size=" + TMP_SIZE, "/tmp"],
                       check=True)
        os.makedirs(PKG_ROOT, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o",
                        "size=%s,mode=0755" % PKG_ROOT_SIZE, "tmpfs", PKG_ROOT],
                       check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", PKG_ROOT])
        if ROOT:
            # The root got the sandbox's /root before this mount was made.
            inside = ROOT + PKG_ROOT
            os.makedirs(inside, exist_ok=True)
            subprocess.run(["mount", "--bind", PKG_ROOT, inside], check=True)
            self.addCleanup(subprocess.run, ["umount", "-l", inside])
            os.makedirs(ROOT + "/etc/init.d", exist_ok=True)
            self.init_script = "/etc/init.d/kelod"
            shutil.copy(INIT_SCRIPT, ROOT + self.init_script)
        else:
            self.init_script = "/run/chaos-init.d/kelod"
            os.makedirs(os.path.dirname(self.init_script), exist_ok=True)
            shutil.copy(INIT_SCRIPT, self.init_script)
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.start = now()
        self.thrown = collections.Counter()
        self.violations = []
        self.notes = []
        self.checks = collections.Counter()
        self.budget = {k: [0, 0] for k in BUDGETS}  # peak, end
        self.md5s = {}          # md5 -> package name, every package served
        self.crash_md5s = set()
        self.versions = 0
        self.current = None     # the package name the info service names
        self.kelod = None
        self.kelod_started = 0.0
        self.kill_expected = False
        self.respawn_at = None
        self.tmp_full_until = 0.0
        self.pkg_full = False
        self.api_last = (0.0, None)  # time, msg
        self.pages = []
        self.sockets = []       # (close at, [sockets])
        self.trickles = []
        self.timeline = []      # heap of (time, seq, action)
        self.seq = 0
        self.tail = None
        self.should_since = None
        self.twins = None
        self.failed_starts = 0  # exits after a failed first launch, in a row
        self.bad_package = None
        self.plugin_episode = False
        self.side_mismatch_since = None
        self.flash = {}         # inode -> bytes seen
        self.flash_bytes = collections.Counter()
        self.run_log_kinds = collections.Counter()  # kind of line -> bytes
        self.addCleanup(self.teardown_all)

    # ---------------------------------------------------------- reporting

    def t(self):
        return now() - self.start

    def violate(self, check, text, logs=True, at=None):
        line = "%8.1fs  %-12s %s" % (self.t() if at is None else at, check, text)
        if logs:
            line += "".join("\n            run.log: " + l for l in tail_of(RUN_LOG, 3))
        with self.lock:
            self.violations.append(line)
        print("VIOLATION " + line, flush=True)

    def note(self, text):
        line = "%8.1fs  %s" % (self.t(), text)
        self.notes.append(line)
        print("note " + line, flush=True)

    # ---------------------------------------------------------- packages

    def package(self, flavour="plain"):
        """A new package version; its name."""
        self.versions += 1
        name = "v%d-%s" % (self.versions, flavour)
        behaviour = {"plain": None, "big": None,
                     "chatty-long": "chatty-long 1\n",
                     "chatty-short": "chatty-short 200\n",
                     "crash": "exit-now\n"}[flavour]
        files = {"blob": os.urandom(BIG_BLOB)} if flavour == "big" else None
        path = os.path.join(self.vendor.dir, name + ".tar.gz")
        md5 = make_package(path, version=name, behaviour=behaviour, files=files)
        self.md5s[md5] = name
        if flavour == "crash":
            self.crash_md5s.add(md5)
        self.vendor.control["packages"][name] = {"file": path}
        return name

    def serve(self, name, info=None, **answer):
        """The info service names package name (sent with answer's fields)."""
        self.vendor.control["packages"][name].update(answer)
        self.vendor.control["info"] = {"default": dict(info or {}, package=name)}
        self.current = name
        self.vendor._write()

    def serve_clean(self, name):
        entry = self.vendor.control["packages"][name]
        self.vendor.control["packages"][name] = {"file": entry["file"]}
        self.serve(name)

    def info_answer(self, answer):
        self.vendor.control["info"] = {"default": answer}
        self.vendor._write()

    # ------------------------------------------------------------- kelod

    def start_kelod(self):
        """Starts kelod as procd starts the init script's instance: the shell
        that becomes kelod, its standard error through the run-log writer."""
        script = '. "$0" && run_logged "$@"'
        args = [self.init_script, RUN_LOG]
        if ROOT:
            argv = ["/usr/sbin/chroot", ROOT, "/bin/sh", "-c", script] + args + [
                "/usr/sbin/kelod"]
        else:
            argv = ["/bin/sh", "-c", script] + args + [harness.kelod_bin()]
        argv += ["-pkg", PKG_ROOT, "-port", str(PORT)]

        def limits():
            resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, NOFILE))

        syslog = open(SYSLOG, "ab")
        self.kelod = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                      stdout=syslog, stderr=syslog,
                                      env={"PATH": ROUTER_PATH},
                                      preexec_fn=limits, umask=0o022)
        syslog.close()
        self.kelod_started = now()
        self.kill_expected = False

    def kelod_runs(self):
        return (self.kelod is not None and self.kelod.poll() is None
                and not self.kill_expected)

    def kelod_answering_due(self):
        return self.kelod_runs() and now() - self.kelod_started >= STARTUP_SECONDS

    def watch_kelod(self):
        if self.kelod is None:
            if self.respawn_at is not None and now() >= self.respawn_at:
                self.respawn_at = None
                self.start_kelod()
            return
        status = self.kelod.poll()
        if status is None:
            return
        if not self.kill_expected:
            recent = tail_of(RUN_LOG, 6)
            first_launch = any("supervisor exited" in l for l in recent)
            if first_launch and now() - self.tmp_full_until < 10:
                self.failed_starts += 1
                self.note("kelod ended (status %d) after its first launch failed "
                          "on a full /tmp; respawned" % status)
                if self.failed_starts == PROCD_RETRIES:
                    self.violate("kelod-died", "kelod's first launch failed %d times "
                                 "in a row: procd would have given up on it"
                                 % PROCD_RETRIES)
            else:
                self.violate("kelod-died", "kelod ended by itself, status %d" % status)
        self.kelod = None
        self.respawn_at = now() + RESPAWN_SECONDS

    # ------------------------------------------------------ the admin's tail

    def watch_tail(self):
        if self.tail is not None:
            status = self.tail.poll()
            if status is None:
                return
            if status < 0:
                self.violate("tail-killed", "the admin's tail -f died of signal %d"
                             % -status)
            self.tail = None
        if not TAIL or not os.path.exists(PLUGIN_LOG):
            return
        cmd = "exec tail -f " + PLUGIN_LOG
        argv = (["/usr/sbin/chroot", ROOT, "/bin/sh", "-c", cmd] if ROOT
                else ["/bin/sh", "-c", cmd])
        self.tail = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL,
                                     env={"PATH": ROUTER_PATH})

    # ----------------------------------------------------------- timeline

    def later(self, seconds, action):
        self.seq += 1
        heapq.heappush(self.timeline, (now() + seconds, self.seq, action))

    def run_due(self):
        while self.timeline and self.timeline[0][0] <= now():
            _, _, action = heapq.heappop(self.timeline)
            action()

    # ------------------------------------------------------------- events

    def throw(self, kind, p):
        label = kind + "".join(
            ":%s" % p[k] for k in ("signal", "mode", "body", "fault", "flavour")
            if k in p)
        self.thrown[label] += 1
        print("%8.1fs  throw %s %s" % (self.t(), kind, json.dumps(p)), flush=True)
        getattr(self, "do_" + kind.replace("-", "_"))(p)

    def do_kill_plugin(self, p):
        pids = live_plugins()
        if pids:
            # It ran: a plug-in is owed again from this moment.
            self.should_since, self.plugin_episode = None, False
        for pid in pids:
            try:
                os.kill(pid, getattr(signal, p["signal"]))
            except ProcessLookupError:
                pass

    def drop_flags(self, which):
        if not os.path.isdir(harness.WORK_DIR):
            return
        try:
            if which in ("update", "both"):
                touch(UPDATE_FLAG)
            if which in ("uninstall", "both"):
                touch(UNINSTALL_FLAG)
        except OSError:
            pass  # a full /tmp, or a launch emptying the directory

    def do_update_flag(self, p):
        self.drop_flags("update")

    def do_uninstall_flag(self, p):
        self.drop_flags("uninstall")

    def do_both_flags(self, p):
        self.drop_flags("both")

    def do_info_outage(self, p):
        answer = {"status-500": {"status": 500},
                  "no-reply": {"fault": "drop"},
                  "slow-15s": {"delay": 15, "status": 503}}[p["mode"]]
        self.info_answer(answer)
        self.later(p["seconds"], lambda: self.serve(self.current))

    def do_info_garbage(self, p):
        body = {"binary": bytes(random.Random(p["seconds"]).randrange(256)
                                for _ in range(300)).decode("latin-1"),
                "words": "hello router, nothing to see\n",
                "bad-md5": "https://dl.kelo.example/pkg/x,NOT-AN-MD5\n",
                "huge": "x" * 200000}[p["body"]]
        self.info_answer({"status": 200, "body": body})
        self.later(p["seconds"], lambda: self.serve(self.current))

    def do_download_fault(self, p):
        name = self.package("big")
        fault = {"slow": {"rate": 32 << 10},
                 "stall": {"fault": "stall", "stall_seconds": 90},
                 "truncate": {"fault": "truncate"},
                 "wrong-md5": {}}[p["fault"]]
        info = {"md5": "0" * 32} if p["fault"] == "wrong-md5" else None
        self.serve(name, info=info, **fault)
        self.drop_flags("update")
        if p["flag_after"] is not None:
            self.later(p["flag_after"], lambda: self.drop_flags(p["flag"]))
        self.later(p["seconds"], lambda: self.serve_clean(name))

    def do_new_version(self, p):
        self.serve(self.package(p["flavour"]))
        if p["flag"]:
            self.drop_flags("update")

    def do_crash_loop(self, p):
        self.serve(self.package("crash"))
        self.drop_flags("update")

        def end():
            self.serve(self.package("plain"))
            self.drop_flags("update")
        self.later(p["seconds"], end)

    def fill(self, directory):
        """Fills the file system of directory; returns the filler's path."""
        path = os.path.join(directory, FILLER)
        chunk = b"\0" * (64 << 10)
        try:
            with open(path, "ab") as f:
                while True:
                    f.write(chunk)
                    f.flush()
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
        return path

    def do_fill_tmp(self, p):
        path = self.fill("/tmp")
        self.tmp_full_until = float("inf")

        def free():
            harness.remove_path(path)
            self.tmp_full_until = now()
        self.later(p["seconds"], free)

    def do_fill_pkg_root(self, p):
        path = self.fill(PKG_ROOT)
        self.pkg_full = True

        def free():
            harness.remove_path(path)
            self.pkg_full = False
        self.later(p["seconds"], free)

    def do_pages(self, p):
        while len(self.pages) > p["count"]:
            self.pages.pop()[1].set()
        while len(self.pages) < p["count"]:
            stop = threading.Event()
            address = "127.0.0.%d" % (10 + len(self.pages))
            th = threading.Thread(target=self.page, args=(address, stop),
                                  daemon=True)
            self.pages.append((th, stop))
            th.start()

    def page(self, address, stop):
        """A status page: both APIs once a second."""
        while not stop.wait(1.0) and not self.stop.is_set():
            for path in ("/api", "/api/log"):
                due = self.kelod_answering_due()
                try:
                    status, _ = get(path, address, 10)
                    ok = status == 200
                except (OSError, http.client.HTTPException):
                    ok = False
                if due and self.kelod_answering_due():
                    with self.lock:
                        self.checks["page requests" if ok else
                                    "page requests failed (kelod running)"] += 1

    def connect(self, count):
        socks = []
        for _ in range(count):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.bind((ROGUE_ADDRESS, 0))
                s.connect_ex(("127.0.0.1", PORT))
            except OSError:
                s.close()
                break
            socks.append(s)
        return socks

    def do_flood(self, p):
        socks = self.connect(p["connections"])
        self.later(p["seconds"], lambda: [s.close() for s in socks])

    def do_slow_senders(self, p):
        socks = self.connect(p["connections"])
        request = b"GET /api HTTP/1.1\r\nHost: router\r\nX-Slow: " + b"a" * 4096
        state = {"at": 0}

        def trickle():
            if state.get("done"):
                return
            for s in socks:
                try:
                    s.send(request[state["at"] % len(request):][:1])
                except OSError:
                    pass
            state["at"] += 1
            self.later(random.Random(state["at"]).uniform(3, 8), trickle)

        def end():
            state["done"] = True
            for s in socks:
                s.close()
        self.later(1, trickle)
        self.later(p["seconds"], end)

    def do_kill_kelod(self, p):
        if self.kelod is None or self.kelod.poll() is not None:
            return
        self.kill_expected = True
        self.kelod.send_signal(signal.SIGKILL)

    # ------------------------------------------------------------- checks

    def api_checker(self):
        """The api check, on its own thread, one request every ~100 ms. The
        failures in a row make one violation, with their count."""
        episode = None  # [offset of the first failure, failures, last error]
        while not self.stop.is_set():
            due = self.kelod_answering_due()
            msg, err = self.ask_api()
            if msg is not None:
                self.api_last = (now(), msg)
            # Counted only when kelod ran for the whole request.
            if due and self.kelod_answering_due():
                self.checks["api"] += 1
                if msg is None:
                    episode = episode or [self.t(), 0, err, 0.0]
                    episode[1] += 1
                    episode[2] = err
                    episode[3] = self.t()
            if episode and (msg is not None or self.stop.is_set()):
                self.violate("api", "/api did not answer within %.0f s, %d times "
                             "in a row, the last at %.1fs (%s)"
                             % (API_DEADLINE, episode[1], episode[3], episode[2]),
                             at=episode[0])
                episode = None
            self.stop.wait(CHECK_PERIOD)

    def ask_api(self):
        """(msg, None) when /api answered within the deadline, a refused
        connection retried; else (None, what went wrong)."""
        started, err = now(), None
        while now() - started < API_DEADLINE:
            left = API_DEADLINE - (now() - started)
            try:
                status, body = get("/api", CHECK_ADDRESS, max(0.05, left))
                if status == 200:
                    return json.loads(body)["msg"], None
                err = "status %d" % status
            except (OSError, ValueError, KeyError, http.client.HTTPException) as e:
                err = "%s: %s" % (type(e).__name__, e)
                time.sleep(0.02)
        return None, err

    def should_run(self):
        """Whether a plug-in should be running at this moment (see the
        module's text)."""
        if not self.kelod_answering_due() or now() < self.tmp_full_until + 0.5:
            return False
        at, msg = self.api_last
        if msg is None or now() - at > 1.5:
            return False
        if msg not in SUPERVISING_MSGS and not msg.startswith(SUPERVISING_PREFIXES):
            return False
        if os.path.exists(UPDATE_FLAG) or os.path.exists(UNINSTALL_FLAG):
            return False
        try:
            md5 = hashlib.md5(harness.read_bytes(PACKAGE)).hexdigest()
        except OSError:
            return False
        return md5 in self.md5s and md5 not in self.crash_md5s

    def check_plugins(self):
        plugins = live_plugins()
        self.checks["plugins"] += 1
        if len(plugins) > 1 and plugins != self.twins:
            self.violate("two-plugins", "%d live plug-ins: %s"
                         % (len(plugins), ", ".join(
                             "%d (%s)" % (p, b" ".join(_cmdline(p)).decode(
                                 "utf-8", "replace").strip())
                             for p in plugins)))
        self.twins = plugins if len(plugins) > 1 else None
        if plugins:
            self.should_since, self.plugin_episode = None, False
            if self.kelod_runs():
                self.failed_starts = 0
            return
        if not self.should_run():
            self.should_since, self.plugin_episode = None, False
            return
        if self.should_since is None:
            self.should_since = now()
        elif now() - self.should_since > PLUGIN_DEADLINE and not self.plugin_episode:
            self.plugin_episode = True
            self.violate("plugin-down", "no plug-in for %.0f s while one should run "
                         "(msg %r)" % (PLUGIN_DEADLINE, self.api_last[1]))

    def check_cache(self):
        self.checks["cache"] += 1
        try:
            data = harness.read_bytes(PACKAGE)
        except FileNotFoundError:
            self.side_mismatch_since = None
            return
        md5 = hashlib.md5(data).hexdigest()
        if md5 not in self.md5s:
            if md5 != self.bad_package:
                self.violate("cache", "the cached package (%d bytes, md5 %s) is "
                             "no package the vendor served" % (len(data), md5))
            self.bad_package = md5
            return
        self.bad_package = None
        try:
            side = supervision.read_text(SIDE_FILE)
        except (OSError, UnicodeDecodeError):
            side = None
        if side == md5:
            self.side_mismatch_since = None
        elif self.side_mismatch_since is None:
            self.side_mismatch_since = now()
        elif now() - self.side_mismatch_since > SIDE_FILE_GRACE:
            self.side_mismatch_since = float("inf")
            self.violate("cache", "the side file says %r, the package is %s (%s)"
                         % (side, md5, self.md5s[md5]))

    # ------------------------------------------------------------ budgets

    def measure_flash(self):
        """Bytes written under the package root: what each file (by inode)
        grew by since the last look; a new file counts whole."""
        for top, _, files in os.walk(PKG_ROOT):
            for f in files:
                if f == FILLER:
                    continue
                path = os.path.join(top, f)
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                seen = self.flash.get(st.st_ino, 0)
                if st.st_size > seen:
                    kind = "runlog" if top.endswith("/log") else "downloads"
                    self.flash_bytes[kind] += st.st_size - seen
                    self.flash[st.st_ino] = st.st_size
                    if kind == "runlog":
                        self.tally_run_log(path, seen, st.st_size)

    def tally_run_log(self, path, seen, size):
        """Adds the run log's new lines to run_log_kinds, by what they say
        with their date, numbers and quoted parts left out; a new file
        (the writer's rotation) counts as one kind of its own."""
        if seen == 0 and size > 4096:
            self.run_log_kinds["(rotation: the newer half rewritten)"] += size
            return
        try:
            with open(path, "rb") as f:
                f.seek(seen)
                new = f.read(size - seen)
        except OSError:
            return
        for line in new.splitlines(True):
            text = line[20:].decode("utf-8", "replace").strip()
            if text.startswith("kelod: "):
                text = text[len("kelod: "):]
            kind = re.sub(r"[0-9]+", "#", re.sub(r" ?\(.*| ?: .*", " …", text))[:70]
            self.run_log_kinds[kind] += len(line)

    def measure(self, final=False):
        values = {}
        if self.kelod_runs():
            pid = self.kelod.pid
            try:
                values["kelod_rss_kib"] = rss_kib(pid)
                values["kelod_threads"] = threads(pid)
                values["kelod_fds"] = fd_count(pid)
            except (OSError, AssertionError):
                pass
            pids = [pid] + live_plugins()
        else:
            pids = live_plugins()
        values["tmp_kib"] = held_in_tmp_kib(pids)
        try:
            values["plugin_log_kib"] = os.path.getsize(PLUGIN_LOG) // 1024
        except OSError:
            values["plugin_log_kib"] = 0
        hours = max(self.t(), 1.0) / 3600.0
        values["flash_downloads_kib_h"] = int(self.flash_bytes["downloads"] / 1024 / hours)
        values["flash_runlog_kib_h"] = int(self.flash_bytes["runlog"] / 1024 / hours)
        for key, value in values.items():
            peak_end = self.budget[key]
            # Rates are judged on the whole run, not its first seconds.
            if not key.startswith("flash_"):
                peak_end[0] = max(peak_end[0], value)
            peak_end[1] = value
        if final:
            for key in ("flash_downloads_kib_h", "flash_runlog_kib_h"):
                self.budget[key][0] = self.budget[key][1]
            for key, (label, limit, unit) in BUDGETS.items():
                if self.budget[key][0] > limit:
                    self.violate("budget", "%s: peak %d %s over the limit %d %s"
                                 % (label, self.budget[key][0], unit, limit, unit),
                                 logs=False)

    # --------------------------------------------------------------- run

    def teardown_all(self):
        self.stop.set()
        for _, stop in self.pages:
            stop.set()
        for proc in (self.kelod, self.tail):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
        for path in ("/tmp/" + FILLER, PKG_ROOT + "/" + FILLER):
            harness.remove_path(path)

    def test_chaos(self):
        seconds = MINUTES * 60
        schedule = make_schedule(SEED, seconds)
        print("chaos: seed %d, %.1f minutes, %d events; replay with "
              "scripts/chaos.sh %g %d" % (SEED, MINUTES, len(schedule), MINUTES,
                                          SEED), flush=True)
        self.serve(self.package("plain"))
        self.start_kelod()
        self.do_pages({"count": 1})
        api = threading.Thread(target=self.api_checker, daemon=True)
        api.start()
        events = collections.deque(schedule)
        next_measure = 0.0
        while self.t() < seconds:
            while events and events[0][0] <= self.t():
                _, kind, p = events.popleft()
                self.throw(kind, p)
            self.run_due()
            self.watch_kelod()
            self.watch_tail()
            self.check_plugins()
            self.check_cache()
            self.measure_flash()
            if self.t() >= next_measure:
                self.measure()
                next_measure = self.t() + 1.0
            time.sleep(CHECK_PERIOD)
        self.stop.set()
        api.join(5)
        self.measure(final=True)
        self.report(seed=SEED, events=len(schedule))
        if self.violations:
            self.fail("%d violations (seed %d)" % (len(self.violations), SEED))

    def report(self, seed, events):
        out = ["", "=" * 72, "chaos summary: seed %d, %.1f minutes, %d events"
               % (seed, MINUTES, events),
               "machine: load average %.1f %.1f %.1f at the end, %d CPUs"
               % (os.getloadavg() + (os.cpu_count(),)), "", "thrown:"]
        out += ["  %-40s %5d" % (k, v) for k, v in sorted(self.thrown.items())]
        out += ["", "checks:"]
        out += ["  %-40s %7d" % (k, v) for k, v in sorted(self.checks.items())]
        out += ["", "budgets:                                    peak        end      limit"]
        for key, (label, limit, unit) in BUDGETS.items():
            peak, end = self.budget[key]
            flag = "  OVER" if peak > limit else ""
            out.append("  %-38s %8d %10d %10d %s%s" % (label, peak, end, limit,
                                                        unit, flag))
        out += ["  (package root written: downloads %d KiB, run log %d KiB in "
                "%.1f min)" % (self.flash_bytes["downloads"] // 1024,
                               self.flash_bytes["runlog"] // 1024, self.t() / 60)]
        out += ["", "run log bytes by kind of line (the ten largest):"]
        out += ["  %7d  %s" % (n, k) for k, n in self.run_log_kinds.most_common(10)]
        out += ["", "notes: %d" % len(self.notes)] + ["  " + n for n in self.notes]
        out += ["", "violations: %d" % len(self.violations)]
        out += ["  " + v for v in self.violations]
        out += ["", "replay: scripts/chaos.sh %g %d" % (MINUTES, seed), "=" * 72]
        print("\n".join(out), flush=True)


if __name__ == "__main__":
    harness.main()
