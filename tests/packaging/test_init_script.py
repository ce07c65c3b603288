#!/usr/bin/env python3
"""The procd init script, run by a stand-in rc.common that records every
procd call instead of talking to procd.

Usage: test_init_script.py PATH/TO/kelod.init
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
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


def shells():
  """The POSIX shells to try the script with: the system's sh, and busybox's
  ash (the router's shell) when it is installed."""
  found = [["sh"]]
  if shutil.which("busybox"):
    found.append(["busybox", "sh"])
  return found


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

  def test_syntax_and_header(self):
    for shell in shells():
      out = subprocess.run(shell + ["-n", INIT_SCRIPT], capture_output=True,
                           text=True)
      self.assertEqual(out.returncode, 0, f"{shell} -n: {out.stderr}")
    with open(INIT_SCRIPT) as f:
      self.assertEqual(f.readline(), "#!/bin/sh /etc/rc.common\n")
    self.assertTrue(os.access(INIT_SCRIPT, os.X_OK), "not executable")
    for shell in shells():
      _, out = self.run_action(shell, "vars")
      values = dict(line.split("=", 1) for line in out.splitlines())
      self.assertEqual(values["USE_PROCD"], "1")
      for key in ("START", "STOP"):
        self.assertRegex(values[key], r"^[0-9]{1,2}$", key)

  def test_start_runs_one_instance_without_respawn(self):
    for shell in shells():
      calls, _ = self.run_action(shell, "start")
      names = [c[0] for c in calls]
      self.assertEqual(names.count("open_instance"), 1, calls)
      self.assertEqual(names.count("close_instance"), 1, calls)
      opened = names.index("open_instance")
      closed = names.index("close_instance")
      params = {}
      for c in calls:
        if c[0] in ("set_param", "append_param"):
          self.assertTrue(opened < calls.index(c) < closed,
                          f"{c} outside the instance")
          params.setdefault(c[1], []).extend(c[2:])
      self.assertEqual(params.get("command"), [
          "/usr/sbin/kelod", "-pkg", "/root/.pkg/kelo", "-port", "7615"])
      # kelod supervises the plug-in itself; procd must not restart kelod.
      self.assertNotIn("respawn", params)
      self.assertEqual(params.get("stdout"), ["1"])
      self.assertEqual(params.get("stderr"), ["1"])
      # procd sends SIGTERM and, after term_timeout seconds, SIGKILL. kelod
      # may take its 2 s for the supervision loop and 3 s for the status
      # server to shut down.
      self.assertRegex(params.get("term_timeout", [""])[0], r"^[0-9]+$")
      self.assertGreater(int(params["term_timeout"][0]), 5)
      # No other signal is configured.
      self.assertFalse([p for p in params if "signal" in p], params)

  def test_stop_leaves_the_signal_to_procd(self):
    for shell in shells():
      calls, _ = self.run_action(shell, "stop")
      # procd_kill asks procd to stop the instance, which it does with
      # SIGTERM; the script sends no signal of its own.
      self.assertEqual(calls, [["procd_kill", "kelod"]])


if __name__ == "__main__":
  INIT_SCRIPT = os.path.abspath(sys.argv.pop(1))
  unittest.main(verbosity=2)
