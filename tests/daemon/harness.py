"""Whole-daemon test harness: runs the real kelod inside the router sandbox.

A test file is started inside its own sandbox by CTest, as
`run-in-sandbox python3 tests/daemon/test_x.py`, with KELOD_BIN naming the
binary. It subclasses DaemonTestCase and calls harness.main():

    class Lifecycle(harness.DaemonTestCase):
        def test_shutdown(self):
            plugin = self.start_plugin_standin()
            d = self.start_kelod("-pkg", "/tmp/pkg")
            d.wait_ready()
            d.signal(signal.SIGTERM)
            d.wait_for_line(r"^kelod: shutting down$")
            self.assertEqual(d.wait_exit(), 0)
            self.assertEqual(plugin.wait(timeout=5), -signal.SIGTERM)

    if __name__ == "__main__":
        harness.main()

Every process a test starts through the harness is killed (by pid) and
reaped when the test ends. Because the sandbox's /tmp, /run, /var and
/usr/sbin are private, setUp also removes the daemon's fixed files, so each
test method starts from a router the daemon has never run on. Python standard
library only.
"""

import faulthandler
import http.client
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

from agent import Agent, Stat

DEFAULT_TIMEOUT = 10.0

# KELOD_TRACEBACK_AFTER=SECONDS (router/test.sh sets it): a test
# still running after that long prints where each of its threads waits, and
# again at every such interval, so a hang shows where it is before CTest's
# limit ends the test.
_TRACEBACK_AFTER = float(os.environ.get("KELOD_TRACEBACK_AFTER", "0"))
if _TRACEBACK_AFTER > 0:
    faulthandler.dump_traceback_later(_TRACEBACK_AFTER, repeat=True)

WORK_DIR = "/tmp/kelo"
PLUGIN_EXE = "/tmp/kelo/keloplugin"
# The root kelod runs in as the test sees it: empty, or the router root
# (tests/sandbox/run-in-router-root sets KELOD_ROOT). Its /usr/sbin is its
# own; every other fixed path is the sandbox's, shared with the root. The
# kernel shows the paths of processes in the root (/proc/PID/cwd, fd)
# with ROOT in front.
ROOT = os.environ.get("KELOD_ROOT", "")
_SBIN = ROOT + "/usr/sbin"
SERIAL_FILE = _SBIN + "/kelo/.sn"
SERIAL_DIR = _SBIN + "/kelo"
MODEL_FILE = "/var/model"
PID_FILE = "/var/run/keloplugin.pid"
MONITOR_NAME = "keloplugin_monitor.sh"

# What a fresh router does not have; removed before every test method.
DAEMON_FILES = [WORK_DIR, SERIAL_DIR, MODEL_FILE, PID_FILE]

# The sandbox's LAN MAC unless SANDBOX_LAN_MAC names another.
SANDBOX_LAN_MAC = os.environ.get("SANDBOX_LAN_MAC", "02:4b:45:4c:4f:01")


class LocalRouter:
    """The router's side on this machine: the sandbox's files and
    processes, which kelod shares (in a router root, the root's paths as
    the test sees them). The same interface as agent.Agent, which reaches
    an emulated router's."""

    def run(self, argv, timeout=DEFAULT_TIMEOUT * 3, env=None):
        return subprocess.run(argv, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout,
                              env=dict(os.environ, **(env or {})), umask=0o022)

    def spawn(self, argv, env=None, stdin=False, ignore=(), **kwargs):
        def ignore_signals():
            for sig in ignore:
                signal.signal(sig, signal.SIG_IGN)

        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        return subprocess.Popen(
            argv, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            env=dict(os.environ, **(env or {})) if env else None,
            preexec_fn=ignore_signals if ignore else None, **kwargs)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def write(self, path, data, mode=None):
        if os.path.dirname(path):
            os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        if mode is not None:
            os.chmod(path, mode)

    def exists(self, path):
        return os.path.lexists(path)

    def remove(self, path):
        remove_path(path)

    def makedirs(self, path, mode=None):
        os.makedirs(path, exist_ok=True)
        if mode is not None:
            os.chmod(path, mode)

    def stat(self, path):
        st = os.stat(path)
        return Stat(stat.S_IMODE(st.st_mode), st.st_ino, st.st_size)

    def chmod(self, path, mode):
        os.chmod(path, mode)

    def symlink(self, target, path):
        os.symlink(target, path)

    def mkfifo(self, path):
        os.mkfifo(path)

    def readlink(self, path):
        return os.readlink(path)

    def kill(self, pid, sig):
        os.kill(pid, sig)

    def socket_inodes(self, pid):
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                m = re.match(r"socket:\[(\d+)\]",
                             os.readlink("/proc/%d/fd/%s" % (pid, fd)))
            except OSError:
                continue
            if m:
                inodes.add(m.group(1))
        tables = ""
        for table in ["/proc/net/tcp6", "/proc/net/tcp"]:
            with open(table) as f:
                tables += f.read()
        return inodes, tables

    def connect(self, port, timeout=DEFAULT_TIMEOUT, host="127.0.0.1",
                source=None):
        return socket.create_connection(
            (host, port), timeout=timeout,
            source_address=(source, 0) if source else None)


# KELOD_GUEST=HOST:PORT (tests/sandbox/run-in-guest sets it): kelod runs
# in an emulated router, whose agent listens there; the tests reach the
# router's files, processes and ports through `router`.
GUEST = os.environ.get("KELOD_GUEST", "")
router = Agent(GUEST) if GUEST else LocalRouter()


def kelod_bin():
    """Path of the kelod binary under test (env KELOD_BIN; in an emulated
    router, its path there)."""
    path = os.environ.get("KELOD_BIN", "")
    if GUEST and path:
        return path
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError("KELOD_BIN must name the kelod binary, got %r" % path)
    return path


def _elf_machine(path):
    with open(path, "rb") as f:
        head = f.read(20)
    return head[18:20] if head[:4] == b"\x7fELF" else None


def kelod_emulated():
    """True when kelod is built for another CPU than this one and so runs
    under qemu-user (a router root of another CPU, run through
    binfmt_misc). An emulated router's CPU is the kernel's own."""
    if GUEST:
        return False
    exe = ROOT + "/usr/sbin/kelod" if ROOT else kelod_bin()
    return _elf_machine(exe) != _elf_machine(os.path.realpath(sys.executable))


def machine():
    """What `uname -m` says to kelod: inside its root, that root's uname
    (under qemu-user, the emulated CPU's name)."""
    if GUEST:
        return router.run(["uname", "-m"]).stdout.decode().strip()
    argv = ["/usr/sbin/chroot", ROOT, "/bin/uname", "-m"] if ROOT else ["uname", "-m"]
    return subprocess.run(argv, capture_output=True, check=True,
                          text=True).stdout.strip()


def in_sandbox():
    return os.environ.get("SANDBOX") == "1"


def remove_path(path):
    """Removes a file or a tree of the router; absent is fine."""
    if GUEST:
        router.remove(path)
        return
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass


def read_bytes(path):
    """The content of a file of the router."""
    return router.read(path)


def file_mode(path):
    return router.stat(path).mode


def _signal_mask(pid, field):
    """The set of signal numbers in a /proc/<pid>/status mask line."""
    try:
        for line in router.read("/proc/%d/status" % pid).decode().splitlines():
            if line.startswith(field + ":"):
                mask = int(line.split()[1], 16)
                return {n for n in range(1, 65) if mask & (1 << (n - 1))}
    except OSError:
        pass
    return set()


def http_get(port, path="/", timeout=DEFAULT_TIMEOUT):
    """GET http://127.0.0.1:<port><path>; returns (status, headers, body).

    An HTTP error status is returned like any other; a connection failure
    raises (OSError). The connection comes from the router's loopback."""
    return http_request("GET", path, port=port, timeout=timeout)


class RouterConnection(http.client.HTTPConnection):
    """An HTTP connection made from the router (router.connect) to an
    address of it, its host."""

    def connect(self):
        self.sock = router.connect(self.port, self.timeout, host=self.host)


def http_request(method, path, port, body=None, timeout=DEFAULT_TIMEOUT,
                 host="127.0.0.1"):
    """One request on a fresh connection from the router to host:<port>
    (an address of the router, 127.0.0.1 by default; also the Host
    header's name); returns (status, headers, body)."""
    conn = RouterConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path, body=body)
        r = conn.getresponse()
        return r.status, r.headers, r.read()
    finally:
        conn.close()


def listening_port(pid):
    """The port of a listening TCP socket of pid (from /proc), or None."""
    inodes, tables = router.socket_inodes(pid)
    for row in tables.splitlines():
        fields = row.split()
        if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:
            return int(fields[1].rsplit(":", 1)[1], 16)
    return None


def runnable_copy(binary):
    """A copy of binary that any user may run: the checkout may lie where
    only root may enter (a clone in /root, say)."""
    directory = "/tmp/.kelod-any-user"
    os.makedirs(directory, mode=0o755, exist_ok=True)
    os.chmod(directory, 0o755)
    copy = os.path.join(directory, os.path.basename(binary))
    shutil.copy(binary, copy)
    os.chmod(copy, 0o755)
    return copy


class Daemon:
    """A running kelod with its standard error (and output) read by threads."""

    def __init__(self, args, env=None, cwd=None, uid=None):
        self._cond = threading.Condition()
        self._err = []  # raw stderr lines, line end included
        self._out = []
        if GUEST:
            self._start_in_guest(args, env, cwd, uid)
            return
        full_env = dict(os.environ)
        full_env.update(env or {})
        # uid, when given, runs kelod as that user and group, without
        # supplementary groups. Inside a router root only root may chroot,
        # so there the wrapper changes to the user after entering the root.
        ids, binary = {}, kelod_bin()
        if uid is not None and os.environ.get("KELOD_ROOT"):
            full_env["KELOD_USERSPEC"] = "%d:%d" % (uid, uid)
        elif uid is not None:
            ids = {"user": uid, "group": uid, "extra_groups": []}
            binary = runnable_copy(binary)
        self.proc = subprocess.Popen(
            [binary] + list(args),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=full_env,
            cwd=cwd,
            umask=0o022,
            **ids,
        )
        self.pid = self.proc.pid
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stderr, self._err),
                             daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stdout, self._out),
                             daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _start_in_guest(self, args, env, cwd, uid):
        """kelod in the emulated router, as root, with the router's search
        path or KELOD_PATH (which the router-root wrapper takes too); its
        standard output stays in a file of the router."""
        if uid is not None or cwd is not None:
            raise unittest.SkipTest("the router's agent starts kelod as root "
                                    "in its own directory")
        guest_env = dict(env or {})
        if "KELOD_PATH" in guest_env:
            guest_env["PATH"] = guest_env.pop("KELOD_PATH")
        self.proc = router.spawn([kelod_bin()] + list(args), env=guest_env)
        self.pid = self.proc.pid
        self._readers = [threading.Thread(
            target=self._read, args=(self.proc.stderr, self._err), daemon=True)]
        self._readers[0].start()

    def _read(self, pipe, sink):
        for raw in iter(pipe.readline, b""):
            with self._cond:
                sink.append(raw)
                self._cond.notify_all()
        pipe.close()

    def lines(self):
        """Standard-error lines so far, decoded, without their line end."""
        with self._cond:
            return [_text(raw) for raw in self._err]

    def stderr_bytes(self):
        """Standard error so far, exactly as written."""
        with self._cond:
            return b"".join(self._err)

    def stdout_bytes(self):
        if GUEST:
            return self.proc.stdout_bytes()
        with self._cond:
            return b"".join(self._out)

    def wait_for_line(self, pattern, timeout=DEFAULT_TIMEOUT, start=0):
        """Waits for a stderr line (index >= start) that matches the regular
        expression; returns the match. Fails the test with every line seen
        when none comes in time or the daemon ends first."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            seen = start
            while True:
                for raw in self._err[seen:]:
                    m = rx.search(_text(raw))
                    if m:
                        return m
                seen = max(seen, len(self._err))
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None
                                 and not any(t.is_alive() for t in self._readers)):
                    raise AssertionError(
                        "no stderr line matching %r within %.1fs; lines:\n%s"
                        % (pattern, timeout, self.dump()))
                self._cond.wait(min(left, 0.1))

    def count_lines(self, pattern):
        rx = re.compile(pattern)
        return sum(1 for line in self.lines() if rx.search(line))

    def dump(self):
        return "\n".join("  " + _text(raw) for raw in self._err) or "  (none)"

    def signal(self, sig):
        router.kill(self.pid, sig)

    def running(self):
        return self.proc.poll() is None

    def wait_ready(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the daemon catches SIGTERM and SIGINT, that is until
        start-up has registered its signal queue and a signal starts the
        orderly shutdown instead of killing it."""
        if kelod_emulated():
            self._wait_answering(timeout)
            return
        self._wait_mask("SigCgt", {signal.SIGTERM, signal.SIGINT}, timeout)

    def _wait_answering(self, timeout):
        """Under qemu-user, which catches every signal itself, the masks tell
        nothing of kelod's own, and a signal that comes while kelod still
        blocks it may stay with a thread that never takes it. kelod
        registers its signal queue right after it starts the status page; no
        proof, but the page answering /api (which runs a pgrep) takes far
        longer than that step."""
        self.wait_for_line(r"^kelod: status page on ", timeout)
        deadline = time.monotonic() + timeout
        while True:
            try:
                port = listening_port(self.pid)
                if port is None:
                    raise ConnectionRefusedError("not listening yet")
                http_get(port, "/api", timeout)
                return
            except OSError:
                if not self.running() or time.monotonic() > deadline:
                    raise AssertionError("kelod's status page never answered; "
                                         "lines:\n" + self.dump()) from None
                time.sleep(0.05)

    def wait_ignoring(self, sig, timeout=DEFAULT_TIMEOUT):
        """Waits until the daemon ignores sig (as it does SIGHUP)."""
        self._wait_mask("SigIgn", {sig}, timeout)

    def _wait_mask(self, field, sigs, timeout):
        deadline = time.monotonic() + timeout
        while not sigs <= _signal_mask(self.pid, field):
            if not self.running():
                raise AssertionError("kelod exited with %s before %s; lines:\n%s"
                                     % (self.proc.returncode, field,
                                        self.dump()))
            if time.monotonic() > deadline:
                raise AssertionError("kelod: %s lacks %s after %.1fs"
                                     % (field, sorted(sigs), timeout))
            time.sleep(0.02)

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the daemon to end; returns its status (negative for a
        signal, as subprocess reports it). Fails the test on timeout."""
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("kelod still running after %.1fs; threads:\n%s\n"
                                 "lines:\n%s"
                                 % (timeout, _threads(self.pid), self.dump())) from None
        for t in self._readers:
            t.join(timeout)
        return status

    def kill(self):
        """Ends the daemon at once (SIGKILL by pid) and reaps it."""
        _kill_and_reap(self.proc)
        for t in self._readers:
            t.join(DEFAULT_TIMEOUT)


def _text(raw):
    return raw.decode("utf-8", "replace").rstrip("\n")


def _proc_stat(path):
    """The command name in a /proc stat file and the fields after it."""
    with open(path) as f:
        name, rest = f.read().split(" (", 1)[1].rsplit(")", 1)
    return name, rest.split()


def _threads(pid):
    """What each thread of a process that will not end is doing: its state,
    the system call it is in and its arguments (from /proc; under qemu-user
    these are the emulator's own calls), and where its address lies among the
    process's mappings, which tells a lock of the emulator's from one of the
    emulated program's."""
    out = []
    try:
        with open("/proc/%d/maps" % pid) as f:
            maps = [line.split(None, 5) for line in f]
    except OSError:
        maps = []

    def mapping(addr):
        for m in maps:
            lo, hi = (int(x, 16) for x in m[0].split("-"))
            if lo <= addr < hi:
                return "%s %s %s" % (m[0], m[1], m[5].strip() if len(m) > 5 else "")
        return "unmapped"

    try:
        tids = sorted(os.listdir("/proc/%d/task" % pid), key=int)
    except OSError as e:
        return "  (%s)" % e
    for tid in tids:
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            state = _proc_stat(base + "stat")[1][0]
            with open(base + "syscall") as f:
                call = f.read().split()
        except OSError as e:
            out.append("  %s: %s" % (tid, e))
            continue
        where = ""
        if len(call) > 1 and call[0].isdigit():
            where = " (first argument in %s)" % mapping(int(call[1], 16))
        out.append("  %s %s syscall %s%s" % (tid, state, " ".join(call), where))
    return "\n".join(out)


def _kill_and_reap(proc):
    if proc.poll() is None:
        try:
            proc.kill()
        except ProcessLookupError:
            pass
    try:
        proc.wait(timeout=DEFAULT_TIMEOUT)
    except subprocess.TimeoutExpired:
        pass
    # Closing a pipe waits for a thread still reading it, so whatever else
    # keeps kelod's output open goes first: a child kelod was starting that
    # never reached its exec (under qemu-user, whose emulated vfork is a
    # fork of the whole emulator, one can hang there).
    if isinstance(proc, subprocess.Popen):
        _kill_holders([p for p in (proc.stdout, proc.stderr) if p])
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        if pipe:
            pipe.close()


def _kill_holders(pipes):
    """SIGKILLs every other process that holds one of these pipes open."""
    wanted = set()
    for pipe in pipes:
        try:
            wanted.add("pipe:[%d]" % os.fstat(pipe.fileno()).st_ino)
        except (OSError, ValueError):
            pass
    if not wanted:
        return
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
            if any(os.readlink("/proc/%s/fd/%s" % (pid, fd)) in wanted for fd in fds):
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
                name, fields = _proc_stat("/proc/%s/stat" % pid)
                print("harness: killing %s (%s, parent %s: %s), which still holds "
                      "kelod's output open; its threads:\n%s"
                      % (pid, name, fields[1], cmdline.strip(),
                         _threads(int(pid))), file=sys.stderr)
                os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass


class DaemonTestCase(unittest.TestCase):
    """Base class of whole-daemon tests: a fresh router per test method and
    cleanup of every process started through it."""

    @classmethod
    def setUpClass(cls):
        # The harness removes the daemon's fixed files; never on the host.
        if not in_sandbox():
            raise RuntimeError("run inside tests/sandbox/run-in-sandbox")

    def setUp(self):
        for path in DAEMON_FILES:
            remove_path(path)

    def _track(self, proc):
        self.addCleanup(_kill_and_reap, proc)
        return proc

    def start_kelod(self, *args, env=None, cwd=None, uid=None):
        """Starts kelod with args (as user uid when given); returns a
        Daemon."""
        d = Daemon(args, env=env, cwd=cwd, uid=uid)
        self.addCleanup(d.kill)
        return d

    def run_kelod(self, *args, timeout=DEFAULT_TIMEOUT):
        """Runs kelod to its end; returns subprocess.CompletedProcess with
        bytes stdout and stderr."""
        return router.run([kelod_bin()] + list(args), timeout=timeout)

    def start_process(self, argv, **kwargs):
        """Starts a helper process on this machine (the stand-in vendor);
        it is killed and reaped at cleanup."""
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        return self._track(subprocess.Popen(argv, **kwargs))

    def start_router_process(self, argv, stdin=False, ignore=()):
        """Starts a process on the router's side, where kelod sees it (in
        the sandbox, the same as start_process). stdin: whether it gets a
        pipe that stays open and silent instead of /dev/null; ignore:
        signals it starts with ignored. It is killed and reaped at
        cleanup."""
        return self._track(router.spawn(argv, stdin=stdin, ignore=ignore))

    def start_plugin_standin(self, path=PLUGIN_EXE, ignore=()):
        """A process whose command line matches "/tmp/kelo/keloplugin",
        waiting until signalled: a copy of sleep at path, or in an emulated
        router (whose sleep is busybox, which goes by its own name) a shell
        script there. ignore: signals it ignores. Returns its process."""
        if GUEST:
            router.write(path, "#!/bin/sh\nwhile :; do sleep 1; done\n", 0o755)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copy(shutil.which("sleep"), path)
            os.chmod(path, 0o755)
        return self.start_router_process([path, "infinity"], ignore=ignore)

    def start_monitor_standin(self, directory="/tmp/monitor", ignore=()):
        """A `sh` running a script named keloplugin_monitor.sh (outside the
        work directory, so only its own name matches). The script blocks in
        the shell's built-in read, so it has no child of its own. ignore:
        signals it ignores. Returns its process."""
        script = os.path.join(directory, MONITOR_NAME)
        router.write(script, "#!/bin/sh\nread line\n", 0o755)
        return self.start_router_process(["sh", script], stdin=True,
                                         ignore=ignore)

    def assertExited(self, proc, status, timeout=DEFAULT_TIMEOUT, msg=None):
        """Asserts that a helper process ends with status (negative for a
        signal) within timeout."""
        try:
            got = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail(msg or "pid %d still running after %.1fs"
                      % (proc.pid, timeout))
        self.assertEqual(got, status, msg)


def main():
    """unittest.main for a test file, with per-test output."""
    unittest.main(verbosity=2)
