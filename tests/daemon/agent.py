"""The router's side of a whole-daemon test when kelod runs in an emulated
router (tests/sandbox/run-in-guest): files, processes and ports of the
router, reached through its agent.

The agent is busybox `nc -ll -p PORT -e /bin/sh` in the router, its port
forwarded to this machine's loopback: every TCP connection is a fresh
busybox shell of the router, reading its script from the connection and
writing its output to it. One connection carries one script:

  - run(): a command; its output, a marker with a token no output can hold
    and its status, then its standard error (kept in a file meanwhile);
  - spawn(): a process that keeps its connection: a line with its pid
    first, its standard error line by line, a line with its status last;
  - connect(): `agent-sock connect 127.0.0.1 PORT` in the router (or
    another address, from a chosen one), so the connection becomes one to
    that port from the router's own loopback.

The shell reads its script from the connection, so a script never reads
its standard input (everything runs with </dev/null or its own data in a
here-document), and a tunnel sends nothing before the shell said it has
started agent-sock. Python standard library only.
"""

import base64
import collections
import os
import shlex
import signal
import socket
import subprocess
import threading
import uuid

DEFAULT_TIMEOUT = 10.0
Stat = collections.namedtuple("Stat", "mode ino size")
# Where the router's shells keep a command's standard error and a spawned
# process's output until they are read (the router's /tmp is a tmpfs).
SCRATCH = "/tmp/.agent"


def _signal_status(status):
    """A shell's status of a command as subprocess reports it: 128 + N for
    a command killed by signal N becomes -N."""
    if 128 < status < 128 + signal.NSIG:
        return -(status - 128)
    return status


class _Lines:
    """A pipe-like reader of lines that a connection's reader thread
    feeds: readline() blocks until a line or the end comes."""

    def __init__(self):
        self._cond = threading.Condition()
        self._lines = []
        self._ended = False

    def put(self, line):
        with self._cond:
            self._lines.append(line)
            self._cond.notify_all()

    def end(self):
        with self._cond:
            self._ended = True
            self._cond.notify_all()

    def readline(self):
        with self._cond:
            while not self._lines and not self._ended:
                self._cond.wait()
            return self._lines.pop(0) if self._lines else b""

    def close(self):
        pass


class GuestProcess:
    """A process of the router started by Agent.spawn(), with the part of
    subprocess.Popen's interface the tests use: pid, poll(), wait(),
    send_signal(), kill(), and stderr as a pipe of lines (its standard
    output lies in a file of the router, read by stdout_bytes())."""

    def __init__(self, agent, sock, token, out_path):
        self._agent = agent
        self._sock = sock
        self._token = token
        self._out_path = out_path
        self._cond = threading.Condition()
        self.pid = None
        self.returncode = None
        self.args = None
        self.stdin = self.stdout = None
        self.stderr = _Lines()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        with self._cond:
            if not self._cond.wait_for(lambda: self.pid is not None or
                                       self.returncode is not None, 60):
                raise RuntimeError("agent: no pid from the router in 60 s")
        if self.pid is None:
            raise RuntimeError("agent: the router's shell ended before the start")

    def _read(self):
        pid_mark = self._token + b" pid "
        exit_mark = self._token + b" exit "
        with self._sock.makefile("rb") as f:
            for line in iter(f.readline, b""):
                if line.startswith(pid_mark):
                    with self._cond:
                        self.pid = int(line[len(pid_mark):])
                        self._cond.notify_all()
                elif line.startswith(exit_mark):
                    with self._cond:
                        self.returncode = _signal_status(int(line[len(exit_mark):]))
                        self._cond.notify_all()
                else:
                    self.stderr.put(line)
        self.stderr.end()
        self._sock.close()
        with self._cond:
            if self.returncode is None:  # the connection broke
                self.returncode = -signal.SIGKILL
            self._cond.notify_all()

    def poll(self):
        with self._cond:
            return self.returncode

    def wait(self, timeout=None):
        with self._cond:
            if not self._cond.wait_for(lambda: self.returncode is not None, timeout):
                raise subprocess.TimeoutExpired(self.args, timeout)
            return self.returncode

    def send_signal(self, sig):
        if self.poll() is None:
            self._agent.kill(self.pid, sig)

    def terminate(self):
        self.send_signal(signal.SIGTERM)

    def kill(self):
        self.send_signal(signal.SIGKILL)

    def stdout_bytes(self):
        try:
            return self._agent.read(self._out_path)
        except FileNotFoundError:
            return b""


class Agent:
    """The router's agent at HOST:PORT (KELOD_GUEST)."""

    def __init__(self, address):
        host, port = address.rsplit(":", 1)
        self.address = (host, int(port))

    # One new connection at a time, until its shell has started: busybox
    # nc's listening socket has a tiny backlog, and connections opened at
    # once waited seconds in the router (lost SYNs, retransmitted) until
    # they were opened in turn.
    _opening = threading.Lock()

    def _open(self, script, timeout):
        """A connection running SCRIPT, once its shell has said so (a "+",
        which it prints first and which is taken here)."""
        with self._opening:
            sock = socket.create_connection(self.address, timeout=timeout)
            try:
                sock.sendall(("printf +\n" + script).encode())
                if sock.recv(1) != b"+":
                    raise ConnectionResetError("agent: the router's shell did not start")
            except BaseException:
                sock.close()
                raise
        return sock

    def script(self, text, timeout=DEFAULT_TIMEOUT * 3):
        """Runs the shell script TEXT in the router; returns (status,
        stdout bytes, stderr bytes)."""
        token = "@@agent-%s@@" % uuid.uuid4().hex
        err = "%s/e.%s" % (SCRATCH, token[8:24])
        sock = self._open(
            "umask 022; mkdir -p %s; exec 2>%s\n{\n%s\n} </dev/null\n"
            "printf '%%s%%d\\n' %s $?\ncat %s; rm -f %s\n"
            % (SCRATCH, err, text, token, err, err), timeout)
        sock.shutdown(socket.SHUT_WR)
        chunks = []
        try:
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                chunks.append(data)
        finally:
            sock.close()
        data = b"".join(chunks)
        at = data.rfind(token.encode())
        if at < 0:
            raise RuntimeError("agent: the router's shell broke off:\n%r"
                               % data[-2000:])
        out, rest = data[:at], data[at + len(token):]
        status, _, err_bytes = rest.partition(b"\n")
        return int(status), out, err_bytes

    def run(self, argv, timeout=DEFAULT_TIMEOUT * 3, env=None):
        """argv run in the router to its end: subprocess.CompletedProcess
        with bytes output; a status of 128 + N reads as signal N."""
        text = "%s%s" % (_exports(env), " ".join(shlex.quote(a) for a in argv))
        status, out, err = self.script(text, timeout)
        return subprocess.CompletedProcess(argv, _signal_status(status), out, err)

    def check(self, text, timeout=DEFAULT_TIMEOUT * 3):
        """The output of script TEXT, which must succeed."""
        status, out, err = self.script(text, timeout)
        if status != 0:
            raise RuntimeError("agent: %r: status %d: %s" %
                               (text, status, err.decode("utf-8", "replace")))
        return out

    def spawn(self, argv, env=None, stdin=False, ignore=()):
        """Starts argv in the router. stdin: whether it reads the
        connection (which stays open and silent, so a read there waits
        for ever) instead of /dev/null. ignore: signals it starts with
        ignored. Returns a GuestProcess."""
        token = "@@agent-%s@@" % uuid.uuid4().hex
        out = "%s/o.%s" % (SCRATCH, token[8:24])
        traps = "".join("trap '' %s; " % signal.Signals(s).name[3:] for s in ignore)
        # The inner shell says its pid, then becomes the program, so the pid
        # is the program's; the outer shell waits for it and says its status.
        # The environment only for the program: PATH may be one without sh.
        inner = 'echo "%s pid $$" >&2; %s%sexec "$@"' % (token, traps,
                                                        _exports(env))
        script = ("umask 022; mkdir -p %s\n{ sh -c %s sh %s; } 2>&1 >%s%s\n"
                  "printf '%%s exit %%d\\n' %s $?\nexit\n"
                  % (SCRATCH, shlex.quote(inner),
                     " ".join(shlex.quote(a) for a in argv), out,
                     "" if stdin else " </dev/null", token))
        sock = self._open(script, DEFAULT_TIMEOUT)
        sock.settimeout(None)
        proc = GuestProcess(self, sock, token.encode(), out)
        proc.args = argv
        return proc

    def read(self, path):
        q = shlex.quote(path)
        status, out, err = self.script("if [ -e %s ]; then cat %s; else (exit 66); fi"
                                       % (q, q))
        if status == 66:
            raise FileNotFoundError(2, "No such file or directory", path)
        if status != 0:
            raise OSError("agent: cat %s: %s" % (path, err.decode("utf-8", "replace")))
        return out

    def write(self, path, data, mode=None):
        """Writes DATA (bytes or text) to PATH, making its directory."""
        if isinstance(data, str):
            data = data.encode()
        q = shlex.quote(path)
        text = "mkdir -p %s && base64 -d >%s <<'@@EOF@@'\n%s\n@@EOF@@" % (
            shlex.quote(os.path.dirname(path) or "/"), q,
            base64.encodebytes(data).decode())
        if mode is not None:
            text += "\nchmod %o %s" % (mode, q)
        self.check(text)

    def exists(self, path):
        """Whether PATH exists, a dangling link included."""
        q = shlex.quote(path)
        return self.script("[ -e %s ] || [ -L %s ]" % (q, q))[0] == 0

    def remove(self, path):
        self.check("rm -rf %s" % shlex.quote(path))

    def makedirs(self, path, mode=None):
        self.check("mkdir -p %s%s" % (
            "" if mode is None else "-m %o " % mode, shlex.quote(path)))

    def stat(self, path):
        """PATH's permission bits, inode and size (a Stat)."""
        out = self.script("stat -c '%%a %%i %%s' %s" % shlex.quote(path))[1].split()
        if len(out) != 3:
            raise FileNotFoundError(2, "No such file or directory", path)
        return Stat(int(out[0], 8), int(out[1]), int(out[2]))

    def chmod(self, path, mode):
        self.check("chmod %o %s" % (mode, shlex.quote(path)))

    def symlink(self, target, path):
        self.check("ln -s %s %s" % (shlex.quote(target), shlex.quote(path)))

    def mkfifo(self, path):
        self.check("mkfifo %s" % shlex.quote(path))

    def readlink(self, path):
        status, out, _ = self.script("readlink %s" % shlex.quote(path))
        if status != 0:
            raise FileNotFoundError(2, "No such file or directory", path)
        return out.decode().rstrip("\n")

    def kill(self, pid, sig):
        """Signals pid; ProcessLookupError when there is no such process."""
        if self.script("kill -%d %d" % (int(sig), pid))[0] != 0:
            raise ProcessLookupError(3, "No such process", pid)

    def socket_inodes(self, pid):
        """The inodes of pid's sockets and the router's TCP tables, in one
        trip: (set of inode strings, [table text...])."""
        out = self.script(
            "for f in /proc/%d/fd/*; do readlink \"$f\"; done; echo @@tables@@; "
            "cat /proc/net/tcp6 /proc/net/tcp 2>/dev/null" % pid)[1].decode()
        links, _, tables = out.partition("@@tables@@\n")
        inodes = {line[8:-1] for line in links.split("\n")
                  if line.startswith("socket:[")}
        return inodes, tables

    def connect(self, port, timeout=DEFAULT_TIMEOUT, host="127.0.0.1",
                source=None):
        """A socket joined to HOST:PORT from the router (its loopback by
        default; from the address SOURCE when given), through the
        firmware's agent-sock (router/vm/agent-sock.c). A port that nothing
        listens on gives a connection that ends at once, and so does the
        end of the router's side."""
        token = "@@agent-%s@@" % uuid.uuid4().hex
        sock = self._open("printf '%%s\\n' %s; exec agent-sock connect %s%s %d "
                          "2>/dev/null\n"
                          % (token, "-s %s " % shlex.quote(source) if source else "",
                             shlex.quote(host), port), timeout)
        want = (token + "\n").encode()
        got = b""
        while len(got) < len(want):
            data = sock.recv(len(want) - len(got))
            if not data:
                sock.close()
                raise ConnectionResetError("agent: the router's shell ended")
            got += data
        if got != want:
            sock.close()
            raise RuntimeError("agent: unexpected %r" % got)
        return sock


def _exports(env):
    return "".join("export %s=%s; " % (k, shlex.quote(v))
                   for k, v in sorted((env or {}).items()))
