"""A router root that runs OpenWrt's own service manager, for the tests of
the init script and of the packages.

The tests run under tests/sandbox/run-in-router-root, which gives the router
root of router/root.sh a copy-on-write layer (KELOD_ROOT) inside the
router sandbox. setup_root() adds to that layer what an OpenWrt router has
besides busybox: procd, ubusd and ubus, logd and logread, uci, jshn,
jsonfilter, opkg and apk (built by router/openwrt-tools.sh for this
machine, with the C library and the few libraries they link), OpenWrt's
base scripts (/etc/rc.common, /lib/functions.sh, procd.sh, uci.sh), an init
script for logd, and the package managers' settings and databases (with the
CA bundle's package, ca-bundle, as installed, as on a router). The programs
are this machine's, so this works for the x86_64 root only.

Procd boots procd as PID 1 of its own pid and mount namespaces, chrooted in
the root (network, /tmp, /run and /root stay the sandbox's, shared with the
test and the stand-in vendor service), with a private /dev and /proc:
ubusd, then logd from /etc/rc.d/S12log, then whatever else is enabled.
Procd.run() runs a command inside, as a shell on the router would.
"""

import json
import os
import shutil
import subprocess
import sys
import time
import urllib.error

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "daemon"))

import harness  # noqa: E402
import supervision  # noqa: E402

ROOT = os.environ.get("KELOD_ROOT", "")
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
SKIP = 77


def third_party():
  return os.environ.get("KELOD_THIRD_PARTY",
                        os.path.join(os.path.dirname(SOURCE), "shared",
                                     "third_party"))


def tools():
  """The directory router/openwrt-tools.sh built the programs into, or
  None when they have not been built."""
  out = subprocess.run([os.path.join(SOURCE, "router", "openwrt-tools.sh"),
                        "--print"], capture_output=True, text=True)
  return out.stdout.strip() if out.returncode == 0 else None


def skip_unless_ready():
  """Exits with CTest's skip status when the tools or the base scripts are
  missing (the router root itself is checked by run-in-router-root)."""
  if not tools():
    print("openwrt: the OpenWrt tools are not built "
          "(router/openwrt-tools.sh)", file=sys.stderr)
    sys.exit(SKIP)
  if not os.path.isfile(os.path.join(third_party(), "openwrt-base-files",
                                     "etc", "rc.common")):
    print("openwrt: no OpenWrt base files in %s" % third_party(),
          file=sys.stderr)
    sys.exit(SKIP)


# Where OpenWrt keeps each program.
PROGRAMS = {
    "sbin/procd": "sbin/procd", "sbin/ubusd": "sbin/ubusd",
    "sbin/logd": "sbin/logd", "sbin/logread": "sbin/logread",
    "sbin/validate_data": "sbin/validate_data", "bin/ubus": "bin/ubus",
    "bin/uci": "sbin/uci", "bin/jshn": "usr/bin/jshn",
    "bin/jsonpath": "usr/bin/jsonfilter", "bin/opkg-cl": "bin/opkg",
    "bin/apk": "usr/bin/apk",
}
BASE_FILES = ["etc/rc.common", "lib/functions.sh", "lib/functions/procd.sh",
              "lib/functions/service.sh", "lib/config/uci.sh"]

LOG_INIT = """#!/bin/sh /etc/rc.common
START=12
USE_PROCD=1
start_service() {
\tprocd_open_instance
\tprocd_set_param command /sbin/logd -S 64
\tprocd_close_instance
}
"""

SYSTEM_CONFIG = """config system
\toption hostname 'OpenWrt'
\toption timezone 'UTC'
"""

OPKG_CONF = """dest root /
dest ram /tmp
lists_dir ext /var/opkg-lists
option overlay_root /overlay
arch all 1
arch noarch 1
arch x86_64 10
"""

# What the root has installed besides kelod: the CA bundle's package, on
# which kelod's packages depend (the file itself is the sandbox's).
OPKG_STATUS = """Package: ca-bundle
Version: 20240203-r1
Status: install user installed
Architecture: all
Installed-Time: 1700000000

"""


def _write(path, text, mode=0o644):
  os.makedirs(os.path.dirname(path), exist_ok=True)
  with open(path, "w") as f:
    f.write(text)
  os.chmod(path, mode)


def _copy(src, dst, mode=None):
  os.makedirs(os.path.dirname(dst), exist_ok=True)
  if os.path.lexists(dst):
    os.remove(dst)
  shutil.copy2(src, dst)
  if mode is not None:
    os.chmod(dst, mode)


def _libraries(programs):
  """The host's shared libraries the programs load (ldd), except those of
  the tools' own directory."""
  found = set()
  for p in programs:
    out = subprocess.run(["ldd", p], capture_output=True, text=True).stdout
    for line in out.splitlines():
      words = line.split()
      path = words[2] if "=>" in words and len(words) > 2 else words[0]
      if path.startswith("/"):
        found.add(path)
  return found


def setup_root(kelod=True):
  """Adds the OpenWrt userland to the root (see above). kelod=False takes
  kelod away, for the packages to bring it. Returns the tools' directory."""
  prefix = tools()
  base = os.path.join(third_party(), "openwrt-base-files")
  installed = []
  for src, dst in PROGRAMS.items():
    _copy(os.path.join(prefix, src), os.path.join(ROOT, dst), 0o755)
    installed.append(os.path.join(prefix, src))
  flock = shutil.which("flock")  # util-linux's; OpenWrt's busybox has one
  _copy(flock, os.path.join(ROOT, "usr/bin/flock"), 0o755)
  installed.append(flock)
  for lib in os.listdir(os.path.join(prefix, "lib")):
    if ".so" in lib:
      _copy(os.path.join(prefix, "lib", lib), os.path.join(ROOT, "usr/lib", lib))
  for lib in _libraries(installed):
    if not lib.startswith(prefix + "/"):
      _copy(os.path.realpath(lib), ROOT + lib)
  for f in BASE_FILES:
    _copy(os.path.join(base, f), os.path.join(ROOT, f))
  _copy(os.path.join(prefix, "share/libubox/jshn.sh"),
        os.path.join(ROOT, "usr/share/libubox/jshn.sh"))
  _write(os.path.join(ROOT, "etc/passwd"), "root:x:0:0:root:/root:/bin/ash\n")
  _write(os.path.join(ROOT, "etc/group"), "root:x:0:\n")
  _write(os.path.join(ROOT, "etc/inittab"), "::sysinit:/etc/init.d/rcS S boot\n")
  _write(os.path.join(ROOT, "etc/init.d/log"), LOG_INIT, 0o755)
  os.makedirs(os.path.join(ROOT, "etc/rc.d"), exist_ok=True)
  # Every router has its system settings (its host name, its time zone).
  _write(os.path.join(ROOT, "etc/config/system"), SYSTEM_CONFIG)
  link = os.path.join(ROOT, "etc/rc.d/S12log")
  if not os.path.lexists(link):
    os.symlink("../init.d/log", link)
  # opkg: its settings and status; apk: the router's architecture.
  _write(os.path.join(ROOT, "etc/opkg.conf"), OPKG_CONF)
  _write(os.path.join(ROOT, "usr/lib/opkg/status"), OPKG_STATUS)
  _write(os.path.join(ROOT, "usr/lib/opkg/info/ca-bundle.list"),
         "/etc/ssl/certs/ca-certificates.crt\n")
  _write(os.path.join(ROOT, "usr/lib/opkg/info/ca-bundle.control"),
         OPKG_STATUS.split("Status:")[0] + "Architecture: all\n")
  _write(os.path.join(ROOT, "etc/apk/arch"), "x86_64\n")
  if not kelod:
    os.remove(os.path.join(ROOT, "usr/sbin/kelod"))
  # The sandbox's /run, where /var/run and /var/lock lead.
  for d in ("/run/ubus", "/run/lock"):
    os.makedirs(d, exist_ok=True)
  return prefix


# Boots procd; $1 is the root. /proc and /dev are private: logd reads
# /proc/kmsg (masked) and makes /dev/log, which must not be the machine's.
BOOT = r"""
R=$1
mount -t proc proc "$R/proc"
mount --bind /dev/null "$R/proc/kmsg"
mount -t tmpfs -o mode=0755,size=1m tmpfs "$R/dev"
mknod -m 666 "$R/dev/null" c 1 3; mknod -m 666 "$R/dev/zero" c 1 5
mknod -m 666 "$R/dev/random" c 1 8; mknod -m 666 "$R/dev/urandom" c 1 9
: >"$R/dev/console"
exec chroot "$R" /usr/bin/env -i container=1 PATH=%s /sbin/procd -S
""" % PATH


class Procd:
  """procd as PID 1 of new pid and mount namespaces, in the root."""

  def __init__(self, case):
    self.case = case
    self.unshare = case.start_process(
        ["unshare", "--pid", "--fork", "--kill-child", "--mount",
         "--propagation", "private", "sh", "-c", BOOT, "sh", ROOT])
    self.pid = self._child()
    # Up once ubus answers and logd has the system log.
    self.wait(lambda: self.run("ubus", "call", "service", "list",
                               check=False).returncode == 0, 20, "ubusd")
    self.wait(lambda: self.run("logread", check=False).returncode == 0, 20,
              "logd")

  def _child(self):
    deadline = time.monotonic() + 10
    path = "/proc/%d/task/%d/children" % (self.unshare.pid, self.unshare.pid)
    while time.monotonic() < deadline:
      try:
        with open(path) as f:
          pids = f.read().split()
        if pids:
          return int(pids[0])
      except OSError:
        pass
      time.sleep(0.02)
    raise AssertionError("procd did not start")

  def run(self, *argv, check=True, timeout=60):
    """Runs argv inside, in the root, with a router's PATH and nothing
    else in the environment; returns the CompletedProcess (text)."""
    out = subprocess.run(
        ["nsenter", "-t", str(self.pid), "-m", "-p", "-r", "-w",
         "/usr/bin/env", "-i", "PATH=" + PATH] + list(argv),
        capture_output=True, text=True, timeout=timeout,
        stdin=subprocess.DEVNULL)
    if check and out.returncode != 0:
      raise AssertionError("%s: status %d\n%s%s" % (
          " ".join(argv), out.returncode, out.stdout, out.stderr))
    return out

  def sh(self, script, check=True):
    return self.run("/bin/sh", "-c", script, check=check)

  def services(self):
    """`ubus call service list`, parsed."""
    return json.loads(self.run("ubus", "call", "service", "list").stdout or
                      "{}")

  def instance(self, name="kelod"):
    """The first instance of service NAME as procd lists it, or None."""
    service = self.services().get(name) or {}
    instances = list((service.get("instances") or {}).values())
    return instances[0] if instances else None

  def kelod_pid(self):
    """kelod's pid as this test sees it (procd lists the pid in its own
    namespace), or 0 when procd runs none."""
    inst = self.instance()
    if not inst or not inst.get("running"):
      return 0
    return outer_pid(self.pid, inst["pid"])

  def logread(self, pattern="kelod"):
    return self.run("logread", "-e", pattern, check=False).stdout

  def running_kelod(self, port=supervision.PORT, other_than=0):
    """Waits until procd runs a kelod (not OTHER_THAN) whose page answers
    on PORT, which runs its plug-in, and beside which exactly one plug-in
    runs (a plug-in an earlier kelod left behind has gone). Returns
    kelod's pid as this test sees it."""
    pid = self.wait(lambda: self.kelod_pid() not in (0, other_than) and
                    self.kelod_pid(), 30, "kelod under procd")
    self.wait(lambda: answers(port), 30, "the page on port %d" % port)
    self.wait(lambda: supervision.api(port)["msg"] == "running", 30,
              "a running plug-in")
    self.wait(lambda: len(supervision.plugin_processes()) == 1, 10,
              "exactly one plug-in")
    assert self.kelod_pid() == pid, "kelod restarted meanwhile"
    return pid

  # wait(pred, timeout, what): pred()'s first true value, polled.
  wait = staticmethod(supervision.wait_until)


def answers(port):
  """Whether kelod's page answers /api on PORT."""
  try:
    return harness.http_get(port, "/api", timeout=2)[0] == 200
  except (OSError, urllib.error.URLError):
    return False


def outer_pid(ns_leader, inner):
  """The pid, seen from here, of the process whose pid is INNER in the pid
  namespace of NS_LEADER (from NSpid in /proc/PID/status)."""
  for entry in os.listdir("/proc"):
    if not entry.isdigit():
      continue
    try:
      with open("/proc/%s/status" % entry) as f:
        for line in f:
          if line.startswith("NSpid:"):
            pids = line.split()[1:]
            if len(pids) >= 2 and int(pids[-1]) == inner and \
                _in_namespace(int(entry), ns_leader):
              return int(entry)
            break
    except OSError:
      continue
  return 0


def _in_namespace(pid, leader):
  try:
    return os.readlink("/proc/%d/ns/pid" % pid) == \
        os.readlink("/proc/%d/ns/pid" % leader)
  except OSError:
    return False


__all__ = ["harness", "Procd", "setup_root", "skip_unless_ready", "tools",
           "answers", "outer_pid", "ROOT", "SOURCE"]
