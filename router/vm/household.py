#!/usr/bin/env python3
"""household.py [MINUTES]: the emulated router of 64 MiB under a household's
load for MINUTES (10 by default) of its own time:

  - kelod and a chatty plug-in (20 short lines a second, the stand-in's
    "chatty-short"), as after a boot;
  - three open status pages, each asking /api every second, one of them
    also the log view every 5 s and the page itself every 30 s;
  - the plug-in killed every 60 s, for kelod to start it again.

Every 10 s the router's MemAvailable and kelod's resident memory are noted.
At the end it checks that the kernel killed nothing for want of memory
(its log holds no "Out of memory" or "oom-kill"), that kelod is the process
it started and that the plug-in runs. Prints a table, writes it to
build/router-<arch>/vm/figures-household.txt, and exits 1 when a check
fails.

    tests/sandbox/run-in-guest mipsel python3 router/vm/household.py

It asks a question of memory (does the router run out of it?), not of
speed, so it runs at the emulator's full speed, the router's clock this
machine's: at the fixed virtual CPU of --fixed-speed, this emulator gets
through the load's ten router minutes in over half an hour of this
machine's time.
"""
import os
import re
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "daemon"))

import harness  # noqa: E402
from figures import Helpers, request  # noqa: E402
from vendor import Vendor  # noqa: E402

PKG_ROOT = "/root/.pkg/kelo"
SAMPLES = "/tmp/household.txt"

router = harness.router

# One page's poller: /api every second for SECONDS of the router's time;
# with LOG, also the log view every 5 s and the page every 30 s.
POLLER = r"""
end=$(($(date +%%s) + %(seconds)d)); i=0
while [ "$(date +%%s)" -lt "$end" ]; do
  %(api)s >/dev/null 2>&1
  if [ -n "%(log)s" ]; then
    [ $((i %% 5)) = 0 ] && %(logview)s >/dev/null 2>&1
    [ $((i %% 30)) = 0 ] && %(page)s >/dev/null 2>&1
  fi
  i=$((i + 1)); sleep 1
done
"""

# The plug-in's killer and the sampler, on the router's clock (a busy
# router's rounds of this loop take more than a second): every 10 s a line
# "SECOND MEMAVAILABLE_KB KELOD_RSS_KB", every 60 s (from 30 s on) the
# plug-in killed.
SAMPLER = r"""
start=$(date +%%s); end=$((start + %(seconds)d)); sample=$start; kill=$((start + 30))
while now=$(date +%%s); [ "$now" -lt "$end" ]; do
  if [ "$now" -ge "$sample" ]; then
    avail=; rss=
    while read -r key value _; do
      [ "$key" = MemAvailable: ] && avail=$value
    done < /proc/meminfo
    while read -r key value _; do
      [ "$key" = VmRSS: ] && rss=$value
    done < /proc/%(kelod)d/status
    echo "$((now - start)) $avail $rss" >> %(samples)s
    sample=$((sample + 10))
  fi
  if [ "$now" -ge "$kill" ]; then
    kill -9 "$(cat /var/run/keloplugin.pid)" 2>/dev/null
    kill=$((kill + 60))
  fi
  sleep 1
done
"""


def sh(text, timeout=300):
  return router.check(text, timeout).decode()


def main():
  minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
  seconds = int(minutes * 60)
  rows = []

  def row(what, value):
    rows.append((what, value))
    print("%-58s %s" % (what, value), flush=True)

  helpers = Helpers()
  vendor = Vendor(helpers)
  vendor.serve_package(version="1.0", behaviour="chatty-short 20\n")
  sh("rm -f %s; dmesg -c >/dev/null" % SAMPLES)
  kelod = router.spawn(["/usr/sbin/kelod", "-pkg", PKG_ROOT, "-port", "7615"])
  lines = []

  def drain():
    for line in iter(kelod.stderr.readline, b""):
      lines.append(line.decode("utf-8", "replace").rstrip("\n"))

  threading.Thread(target=drain, daemon=True).start()
  failed = []
  try:
    deadline = time.monotonic() + 600
    while b'"msg":"running"' not in router.run(["sh", "-c", request("/api")]).stdout:
      if time.monotonic() > deadline or kelod.poll() is not None:
        sys.exit("household: the plug-in never ran")
      time.sleep(1)
    started = time.monotonic()
    common = {"seconds": seconds, "api": request("/api"),
              "logview": request("/api/log"), "page": request("/")}
    loads = [router.spawn(["sh", "-c", POLLER % dict(common, log=log)])
             for log in ("yes", "", "")]
    loads.append(router.spawn(["sh", "-c", SAMPLER % {
        "seconds": seconds, "kelod": kelod.pid, "samples": SAMPLES}]))
    for p in loads:
      p.wait(None)
    wall = time.monotonic() - started

    samples = [tuple(int(x) for x in line.split())
               for line in sh("cat %s" % SAMPLES).splitlines()
               if len(line.split()) == 3]
    oom = [line for line in sh("dmesg").splitlines()
           if re.search(r"Out of memory|oom-kill|invoked oom-killer", line)]
    answer = router.run(["sh", "-c", request("/api")]).stdout
    restarts = sum(1 for line in lines if line == "kelod: keloplugin died, restarting")

    row("router time under load (wall-clock time)", "%d s (%.0f s)" % (seconds, wall))
    row("samples", "%d, one every 10 s" % len(samples))
    if samples:
      row("MemAvailable first / lowest / last", "%d / %d / %d kB" % (
          samples[0][1], min(s[1] for s in samples), samples[-1][1]))
      row("kelod VmRSS first / highest / last", "%d / %d / %d kB" % (
          samples[0][2], max(s[2] for s in samples), samples[-1][2]))
    row("plug-in deaths kelod wrote a line for", "%d" % restarts)
    row("kernel out-of-memory lines", "%d" % len(oom))

    if oom:
      failed.append("the kernel ran out of memory:\n  " + "\n  ".join(oom))
    if kelod.poll() is not None:
      failed.append("kelod ended (status %s)" % kelod.returncode)
    if b'"msg":"running"' not in answer:
      failed.append("the plug-in does not run at the end: %r" % answer[-300:])
    if len(samples) < seconds // 10:
      failed.append("only %d samples of %d" % (len(samples), seconds // 10))
    if restarts < seconds // 60 - 1:
      failed.append("kelod wrote %d restarts for %d kills" % (restarts, seconds // 60))
  finally:
    kelod.kill()
    kelod.wait(30)
    helpers.close()

  out = os.path.join(SOURCE, "build", "router-" + os.environ["KELOD_GUEST_ARCH"], "vm",
                     "figures-household.txt")
  with open(out, "w") as f:
    f.write("".join("%s\t%s\n" % r for r in rows))
  print("household: %s" % out)
  if failed:
    sys.exit("household: " + "\n".join(failed))


if __name__ == "__main__":
  main()
