#!/usr/bin/env python3
"""figures.py: kelod's figures inside the emulated router, in the router's
own time (its fixed virtual CPU), beside the router's own busybox:

  - MemAvailable before kelod runs, and with kelod and its plug-in idle;
  - kelod's RSS, PSS and anonymous memory then (/proc/PID/smaps_rollup);
  - /api's median latency beside one busybox `pgrep -f` spawn
    (kelod_bench spawn); both /api and a request kelod answers 404 are
    timed from busybox nc's start to its end, so the client's own start is
    in both;
  - md5sumFile (kelod_bench md5) beside busybox md5sum, 16 MiB in /tmp;
  - the log view's first read of 2 x 1 MiB (kelod_bench logview) beside
    busybox `wc -l` of the same files.

Run inside an emulated router of ARCH, with the same build's kelod_bench on
its USB stick:

    tests/sandbox/run-in-guest mipsel --fixed-speed \\
        --usb build/router-mipsel/kelod_bench python3 router/vm/figures.py

Prints a table and writes it to build/router-<arch>/vm/figures-daemon.txt.
"""
import os
import re
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "daemon"))
sys.path.insert(0, os.path.join(SOURCE, "bench"))

import harness  # noqa: E402
from run_bench import plugin_line, run_line, write_log  # noqa: E402
from supervision import quiet_package  # noqa: E402
from vendor import Vendor  # noqa: E402

PKG_ROOT = "/root/.pkg/kelo"
BENCH = "/tmp/usb/kelod_bench"
# The MD5 file's size: /tmp is RAM, so at most a quarter of what is available
# with kelod running (16 MiB on the MIPS router, which has 49 MiB in all;
# less on the 64-bit ARM one, whose kernel takes more of its 64 MiB).
MD5_MIB = 16
ROUNDS = 11

router = harness.router


def sh(text, timeout=300):
  return router.check(text, timeout).decode()


def meminfo():
  return {k: int(v) for k, v in re.findall(r"^(\w+):\s+(\d+) kB", sh("cat /proc/meminfo"), re.M)}


def smaps(pid):
  return {k: int(v) for k, v in
          re.findall(r"^(\w+):\s+(\d+) kB", sh("cat /proc/%d/smaps_rollup" % pid), re.M)}


# One command timed in the router: nanoseconds from before its start to
# after its end, less an empty pair of the same clock reads.
TIMED = ('a=$(date +%%s%%N); %s >/dev/null 2>&1; b=$(date +%%s%%N); '
         'c=$(date +%%s%%N); d=$(date +%%s%%N); echo $(((b - a) - (d - c)))')


def timed(command, rounds=ROUNDS, pause=0.0):
  """The median seconds of COMMAND in the router over ROUNDS runs."""
  loop = "i=0; while [ $i -lt %d ]; do %s%s; i=$((i + 1)); done" % (
      rounds, "sleep %s; " % pause if pause else "", TIMED % command)
  return statistics.median(int(x) for x in sh(loop).split()) / 1e9


def request(path):
  return "printf 'GET %s HTTP/1.0\\r\\n\\r\\n' | nc 127.0.0.1 7615" % path


class Helpers:
  """What Vendor needs of a test case: processes ended at the close."""

  def __init__(self):
    self.procs = []

  def start_process(self, argv, **kwargs):
    import subprocess
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("stdout", subprocess.DEVNULL)
    kwargs.setdefault("stderr", subprocess.DEVNULL)
    p = subprocess.Popen(argv, **kwargs)
    self.procs.append(p)
    return p

  def close(self):
    for p in self.procs:
      p.kill()
      p.wait()


def main():
  rows = []

  def row(what, value):
    rows.append((what, value))
    print("%-62s %s" % (what, value), flush=True)

  mem = meminfo()
  row("MemTotal", "%d kB" % mem["MemTotal"])
  row("MemAvailable before kelod", "%d kB" % mem["MemAvailable"])

  helpers = Helpers()
  vendor = Vendor(helpers)
  vendor.serve_package(version="1.0", **quiet_package())
  kelod = router.spawn(["/usr/sbin/kelod", "-pkg", PKG_ROOT, "-port", "7615"])
  try:
    deadline = time.monotonic() + 300
    while b'"msg":"running"' not in router.run(
        ["sh", "-c", request("/api")]).stdout:
      if time.monotonic() > deadline or kelod.poll() is not None:
        sys.exit("figures: the plug-in never ran")
      time.sleep(1)
    sh("sleep 10")  # idle: the first health ticks done
    mem = meminfo()
    row("MemAvailable, kelod and the plug-in idle", "%d kB" % mem["MemAvailable"])
    m = smaps(kelod.pid)
    row("kelod RSS / PSS / anonymous", "%d / %d / %d kB" % (m["Rss"], m["Pss"], m["Anonymous"]))

    api = timed(request("/api"), pause=0.6)
    missing = timed(request("/nothing-here"), pause=0.6)
    spawn = sh("%s spawn 100 1 /tmp/kelo/keloplugin" % BENCH).split()
    pgrep = float(spawn[0]) / 1e6
    row("/api, median of %d, nc included" % ROUNDS, "%.1f ms" % (api * 1e3))
    row("404 request, median of %d, nc included" % ROUNDS, "%.1f ms" % (missing * 1e3))
    row("one busybox pgrep -f spawn (kelod_bench spawn, p50)", "%.1f ms" % (pgrep * 1e3))
    row("/api less the 404 request, beside pgrep", "%.1f ms, %.2fx" % (
        (api - missing) * 1e3, (api - missing) / pgrep))

    md5_mib = max(1, min(MD5_MIB, mem["MemAvailable"] // 4 // 1024))
    sh("dd if=/dev/urandom of=/tmp/md5.bin bs=64k count=%d 2>/dev/null" % (md5_mib * 16))
    ours = statistics.median(
        float(sh("%s md5 /tmp/md5.bin" % BENCH).split()[1]) for _ in range(3))
    theirs = timed("md5sum /tmp/md5.bin", rounds=3)
    sh("rm -f /tmp/md5.bin")
    row("md5sumFile beside busybox md5sum, %d MiB" % md5_mib, "%.1f / %.1f MiB/s, %.2fx" % (
        md5_mib / ours, md5_mib / theirs, theirs / ours))
  finally:
    kelod.kill()
    kelod.wait(30)
    helpers.close()

  with tempfile.TemporaryDirectory() as d:
    for name, line in (("run.log", run_line), ("plugin.log", plugin_line)):
      write_log(os.path.join(d, name), 1, line)
      with open(os.path.join(d, name), "rb") as f:
        router.write("/tmp/logview/" + name, f.read())
  view = sh("%s logview /tmp/logview/run.log /tmp/logview/plugin.log 1000" % BENCH).split()
  wc = timed("wc -l /tmp/logview/run.log /tmp/logview/plugin.log", rounds=5)
  row("log view first read, 2 x 1 MiB, beside busybox wc -l", "%.1f / %.1f ms" % (
      float(view[0]) * 1e3, wc * 1e3))
  sh("rm -rf /tmp/logview")

  out = os.path.join(SOURCE, "build", "router-" + os.environ["KELOD_GUEST_ARCH"], "vm",
                     "figures-daemon.txt")
  with open(out, "w") as f:
    f.write("".join("%s\t%s\n" % r for r in rows))
  print("figures: %s" % out)


if __name__ == "__main__":
  main()
