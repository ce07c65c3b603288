#!/usr/bin/env python3
"""The command the procd init script gives procd, run here with a stand-in
kelod, a stand-in logger and either the system's sh with its tools or
busybox's ash with nothing but busybox applets: the run log's bound, the
lines written while kelod stops, kelod without a FIFO. A stand-in
rc.common that records the procd calls gives the command. (The script under
the real procd, ubusd, logd and uci: test_procd.py.)

Usage: test_init_script.py PATH/TO/kelod.init
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

INIT_SCRIPT = None

# A stand-in for /etc/rc.common: the same calling convention (rc.common
# INITSCRIPT ACTION) and the same order of calls for a procd script, but each
# procd helper appends one line to $RECORD: its name and its arguments,
# separated by tabs.
STUB_RC_COMMON = r"""
record() {
	printf '%s' "$1" >>"$RECORD"; shift
	for a in "$@"; do printf '\t%s' "$a" >>"$RECORD"; done
	printf '\n' >>"$RECORD"
}
procd_open_service() { record open_service "$@"; }
procd_close_service() { record close_service "$@"; }
procd_open_instance() { record open_instance "$@"; }
procd_set_param() { record set_param "$@"; }
procd_append_param() { record append_param "$@"; }
procd_close_instance() { record close_instance "$@"; }
procd_kill() { record procd_kill "$@"; }
procd_add_reload_trigger() { record reload_trigger "$@"; }
# No UCI here: every option takes its default.
config_load() { :; }
config_get() { eval "$1=\$4"; }
uci() { return 1; }
logger() { record logger "$@"; }
procd_lock() { :; }
kill() { record kill "$@"; }
killall() { record killall "$@"; }
start_service() { :; }
stop_service() { :; }
service_triggers() { :; }

initscript=$1
action=$2
name=$(basename "$initscript")
. "$initscript"
case $action in
	start)
		[ "$USE_PROCD" = 1 ] || exit 3
		procd_open_service "$name" "$initscript"
		start_service
		service_triggers
		procd_close_service
		;;
	stop)
		stop_service
		procd_kill "$name"
		;;
	vars) printf 'START=%s\nSTOP=%s\nUSE_PROCD=%s\n' "$START" "$STOP" "$USE_PROCD" ;;
esac
"""


# Where the script expects things on the router, as procd is told them.
ROUTER_SHELL = "/bin/sh"
ROUTER_INIT_SCRIPT = "/etc/init.d/kelod"
ROUTER_KELOD = "/usr/sbin/kelod"
ROUTER_RUN_LOG = "/root/.pkg/kelo/log/run.log"
KELOD_ARGS = ["-pkg", "/root/.pkg/kelo", "-port", "7615"]
RUN_LOG_MAX = 64 * 1024

# The applets the command procd runs may use on a router; the busybox row
# runs it with these alone on its PATH.
APPLETS = ["cat", "date", "mkdir", "mkfifo", "mv", "rm", "sed", "tail", "wc"]

# A stand-in kelod: records its pid and arguments, writes LINES lines of at
# least WIDTH bytes to standard error, then either exits with EXIT or waits
# for SIGTERM, on which it writes "kelod: shutting down" and exits with 7.
# FINAL, if set, is written last without a line end.
STANDIN_KELOD = r"""#!%s
import os, signal, sys, time
env = os.environ
with open(env["STANDIN_INFO"], "w") as f:
  f.write("%%d\n%%s\n" %% (os.getpid(), "\t".join(sys.argv[1:])))
def term(*_):
  sys.stderr.write("kelod: shutting down\n")
  sys.stderr.flush()
  os._exit(7)
signal.signal(signal.SIGTERM, term)
width = int(env.get("STANDIN_WIDTH", "0"))
for i in range(int(env["STANDIN_LINES"])):
  sys.stderr.write(("kelod: line %%d " %% i).ljust(width, "x") + "\n")
  sys.stderr.flush()
sys.stderr.write(env.get("STANDIN_FINAL", ""))
sys.stderr.flush()
if "STANDIN_EXIT" in env:
  sys.exit(int(env["STANDIN_EXIT"]))
while True:
  time.sleep(1)
""" % sys.executable

# A stand-in logger: records its pid and arguments and copies its standard
# input (one message a line) to $SYSLOG.
STUB_LOGGER = """#!/bin/sh
echo "$$ $*" >>"$SYSLOG.calls"
cat >>"$SYSLOG"
"""

DATED = re.compile(r"^([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}) "
                   r"(.*)$")


def shells():
  """The shells to run the script with, as (name, argv, PATH): the system's
  sh with the system's tools, and busybox's ash (the router's shell) with
  busybox's applets and nothing else."""
  busybox = shutil.which("busybox")
  if not busybox:
    raise unittest.TestCase.failureException(
        "busybox is not installed (scripts/deps.sh installs it)")
  return [("sh", ["sh"], None), ("busybox", [busybox, "sh"], busybox)]


def read_lines(path):
  if not os.path.exists(path):
    return []
  with open(path, encoding="utf-8") as f:
    return f.read().splitlines()


def wait_until(pred, timeout=10):
  deadline = time.monotonic() + timeout
  while time.monotonic() < deadline:
    if pred():
      return True
    time.sleep(0.05)
  return pred()


def alive(pid):
  try:
    with open("/proc/%d/stat" % pid) as f:
      return f.read().rsplit(")", 1)[1].split()[0] != "Z"
  except (FileNotFoundError, ProcessLookupError):
    return False


class InitScript(unittest.TestCase):

  def setUp(self):
    self.dir = tempfile.mkdtemp(prefix="kelod-init-")
    self.addCleanup(shutil.rmtree, self.dir)
    # Installed under its real name: procd knows the service by it.
    os.makedirs(os.path.join(self.dir, "init.d"))
    self.script = os.path.join(self.dir, "init.d", "kelod")
    shutil.copyfile(INIT_SCRIPT, self.script)
    self.rc = os.path.join(self.dir, "rc.common")
    with open(self.rc, "w") as f:
      f.write(STUB_RC_COMMON)

  def run_action(self, shell, action):
    """Runs ACTION through the stand-in rc.common; returns the recorded calls
    as lists [name, arg...] and the standard output."""
    record = os.path.join(self.dir, "record")
    if os.path.exists(record):
      os.remove(record)
    out = subprocess.run(shell + [self.rc, self.script, action],
                         env={**os.environ, "RECORD": record},
                         capture_output=True, text=True, timeout=20)
    self.assertEqual(out.returncode, 0, f"{shell} {action}: {out.stderr}")
    calls = []
    if os.path.exists(record):
      with open(record) as f:
        calls = [line.rstrip("\n").split("\t") for line in f]
    return calls, out.stdout

  def start_params(self, shell):
    """The parameters of the one instance that start gives procd, as a map
    of name to the list of values."""
    calls, _ = self.run_action(shell, "start")
    names = [c[0] for c in calls]
    self.assertEqual(names.count("open_instance"), 1, calls)
    self.assertEqual(names.count("close_instance"), 1, calls)
    opened = names.index("open_instance")
    closed = names.index("close_instance")
    params = {}
    for i, c in enumerate(calls):
      if c[0] in ("set_param", "append_param"):
        self.assertTrue(opened < i < closed, f"{c} outside the instance")
        params.setdefault(c[1], []).extend(c[2:])
    return params

  def test_syntax_and_header(self):
    for name, shell, _ in shells():
      out = subprocess.run(shell + ["-n", INIT_SCRIPT], capture_output=True,
                           text=True)
      self.assertEqual(out.returncode, 0, f"{name} -n: {out.stderr}")
    with open(INIT_SCRIPT) as f:
      self.assertEqual(f.readline(), "#!/bin/sh /etc/rc.common\n")
    self.assertTrue(os.access(INIT_SCRIPT, os.X_OK), "not executable")
    for _, shell, _ in shells():
      _, out = self.run_action(shell, "vars")
      values = dict(line.split("=", 1) for line in out.splitlines())
      self.assertEqual(values["USE_PROCD"], "1")
      for key in ("START", "STOP"):
        self.assertRegex(values[key], r"^[0-9]{1,2}$", key)

  # The command procd runs, run here.

  def runner(self, name, shell, busybox, tmpdir=None, run_log=None,
             **standin):
    """Starts the command that start gives procd, under SHELL, with the
    stand-in kelod (its settings STANDIN), the stand-in logger, the run log
    in a scratch directory (holding RUN_LOG's lines first, if given) and
    TMPDIR (default: a scratch directory) for the FIFO. Returns the Popen,
    in a session of its own."""
    root = tempfile.mkdtemp(prefix=name + "-", dir=self.dir)
    self.paths = {k: os.path.join(root, k) for k in
                  ("bin", "tmp", "log", "info", "syslog")}
    self.paths["run_log"] = os.path.join(self.paths["log"], "run.log")
    for d in ("bin", "tmp"):
      os.mkdir(self.paths[d])
    if run_log is not None:
      os.mkdir(self.paths["log"])
      with open(self.paths["run_log"], "w") as f:
        f.write("".join(line + "\n" for line in run_log))
    kelod = os.path.join(root, "kelod")
    for path, text in ((kelod, STANDIN_KELOD),
                       (os.path.join(self.paths["bin"], "logger"),
                        STUB_LOGGER)):
      with open(path, "w") as f:
        f.write(text)
      os.chmod(path, 0o755)
    path = os.environ["PATH"]
    if busybox:
      for applet in APPLETS:
        os.symlink(busybox, os.path.join(self.paths["bin"], applet))
      path = ""
    swap = {ROUTER_INIT_SCRIPT: self.script, ROUTER_KELOD: kelod,
            ROUTER_RUN_LOG: self.paths["run_log"]}
    command = self.start_params(shell)["command"]
    command = shell + [swap.get(a, a) for a in command[1:]]
    env = {"PATH": self.paths["bin"] + (":" + path if path else ""),
           "TMPDIR": tmpdir or self.paths["tmp"],
           "SYSLOG": self.paths["syslog"],
           "STANDIN_INFO": self.paths["info"]}
    env.update({"STANDIN_" + k.upper(): str(v) for k, v in standin.items()})
    proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    self.addCleanup(self.end_session, proc)
    return proc

  @staticmethod
  def end_session(proc):
    """Kills whatever of the command's session is left, then reaps it."""
    try:
      os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
      pass
    proc.communicate()

  def standin(self):
    """The stand-in kelod's pid and arguments, once it has started."""
    self.assertTrue(wait_until(lambda: len(read_lines(self.paths["info"]))
                               == 2), "the stand-in kelod never started")
    pid, args = read_lines(self.paths["info"])
    return int(pid), args.split("\t")

  def wait_for_reader(self):
    """Waits until the logger has ended, which it does after the reader has
    copied its last line; returns its calls: [pid, argument...] each."""
    calls = [c.split(" ") for c in read_lines(self.paths["syslog"] +
                                              ".calls")]
    for c in calls:
      self.assertTrue(wait_until(lambda: not alive(int(c[0]))),
                      "the logger outlived kelod")
    return calls

  def assert_dated(self, lines, since, until):
    """Checks that each run-log line is dated within [since, until], local
    time, in the form the log view sorts by; returns the lines' texts."""
    texts = []
    for line in lines:
      m = DATED.match(line)
      self.assertTrue(m, f"undated run-log line {line!r}")
      stamp = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
      self.assertTrue(since - 1 <= stamp <= until + 1, line)
      texts.append(m.group(2))
    return texts

  def test_kelod_lines_go_dated_to_the_run_log_and_to_the_system_log(self):
    # procd stops the instance with SIGTERM to its pid; a stop of the whole
    # process group must not lose the lines kelod writes on its way out.
    for name, shell, busybox in shells():
      for target in ("pid", "group"):
        with self.subTest(shell=name, signal_to=target):
          since = time.time()
          proc = self.runner(name, shell, busybox, lines=3)
          pid, args = self.standin()
          # procd's pid is kelod's: the shell replaced itself with it.
          self.assertEqual(pid, proc.pid)
          self.assertEqual(args, KELOD_ARGS)
          self.assertTrue(wait_until(
              lambda: len(read_lines(self.paths["syslog"])) == 3))
          if target == "pid":
            os.kill(proc.pid, signal.SIGTERM)
          else:
            os.killpg(proc.pid, signal.SIGTERM)
          _, err = proc.communicate(timeout=10)
          self.assertEqual(proc.returncode, 7, err)
          calls = self.wait_for_reader()
          until = time.time()
          expected = ["kelod: line %d " % i for i in range(3)]
          expected.append("kelod: shutting down")
          self.assertEqual(read_lines(self.paths["syslog"]), expected)
          self.assertEqual([c[1:] for c in calls], [["-t", "kelod"]])
          self.assertEqual(self.assert_dated(
              read_lines(self.paths["run_log"]), since, until), expected)
          self.assertEqual(err, "")
          # The FIFO is gone.
          self.assertEqual(os.listdir(self.paths["tmp"]), [])

  def test_run_log_keeps_about_its_last_64_KiB(self):
    for name, shell, busybox in shells():
      with self.subTest(shell=name):
        # 108 KB in 180-byte lines after an earlier run's 40 KB, and a last
        # line without a line end; kelod then exits by itself.
        old = ["2025-04-08 09:32:11 kelod: old %d " % i for i in range(400)]
        old = [l.ljust(99, "o") for l in old]
        since = time.time()
        proc = self.runner(name, shell, busybox, run_log=old, lines=600,
                           width=179, final="kelod: last", exit=3)
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 3, err)
        self.wait_for_reader()
        until = time.time()
        written = ["kelod: line %d " % i for i in range(600)]
        written = [l.ljust(179, "x") for l in written] + ["kelod: last"]
        self.assertEqual(read_lines(self.paths["syslog"]), written)
        kept = read_lines(self.paths["run_log"])
        size = os.path.getsize(self.paths["run_log"])
        self.assertLessEqual(size, RUN_LOG_MAX + 200)
        self.assertGreaterEqual(size, RUN_LOG_MAX // 2 - 200)
        # The newest lines, in order, none lost in between.
        self.assertEqual(self.assert_dated(kept, since, until),
                         written[len(written) - len(kept):])
        self.assertEqual(os.listdir(self.paths["log"]), ["run.log"])

  def test_run_log_is_halved_by_bytes_not_lines(self):
    for name, shell, busybox in shells():
      with self.subTest(shell=name):
        # 400 short lines, then 12 of 4 KB: 62 KB. The next line passes
        # the limit; half of the lines would keep all the long ones, 57 KB.
        old = ["2025-04-08 09:32:11 kelod: short %d" % i for i in range(400)]
        old += [("2025-04-08 09:32:12 kelod: long %d " % i).ljust(4000, "l")
                for i in range(12)]
        proc = self.runner(name, shell, busybox, run_log=old, lines=1,
                           width=3000, exit=3)
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 3, err)
        self.wait_for_reader()
        kept = read_lines(self.paths["run_log"])
        self.assertLessEqual(os.path.getsize(self.paths["run_log"]),
                             RUN_LOG_MAX // 2)
        # Whole lines only: the newest, and the long ones before it that fit.
        self.assertTrue(kept[-1].endswith(" " + "kelod: line 0 ".ljust(3000, "x")),
                        kept[-1][:60])
        self.assertEqual(kept[:-1], old[len(old) - len(kept) + 1:])

  def test_kelod_runs_without_the_run_log_when_no_fifo_can_be_made(self):
    for name, shell, busybox in shells():
      with self.subTest(shell=name):
        proc = self.runner(name, shell, busybox, tmpdir="/proc/kelod-none",
                           lines=2, exit=0)
        _, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0, err)
        # kelod's lines stay on the standard error procd logs.
        self.assertEqual(err.splitlines()[-2:],
                         ["kelod: line 0 ", "kelod: line 1 "])
        self.assertFalse(os.path.exists(self.paths["run_log"]))


if __name__ == "__main__":
  INIT_SCRIPT = os.path.abspath(sys.argv.pop(1))
  unittest.main(verbosity=2)
