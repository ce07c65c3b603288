#!/usr/bin/env python3
"""kelod on an emulated router, from a freshly flashed router to the
package's removal, as a router owner meets it (router/vm/run.sh ARCH
--test; a release step, not part of CI):

  - the release's .ipk installed with opkg; procd starts kelod, which
    downloads the plug-in from the stand-in vendor (on this machine's
    loopback, reached through the emulator's guest forwarding, over HTTPS
    with a CA only this router trusts) and runs it; `logread -e kelod`;
  - SIGKILL of kelod: procd starts it again, with exactly one plug-in;
  - a reboot: kelod starts at boot and runs the plug-in from the cache on
    the flash, downloading nothing (the vendor's MD5 still matches);
  - another port through UCI and reload_config;
  - opkg upgrade to a newer build (configuration kept) and opkg remove;
  - on a router with apk (router/vm/userland.sh: APK_ARCHES): the release's
    .apk installed with apk, upgraded to a newer build and removed;
  - on the MIPS router, whose CPU has no FPU: the kernel's FPU emulator
    counted nothing over the whole run, and it does count: a program with
    one hard-float instruction, run at the end, raises the count.

Figures (boot to the console, to the status page, kelod's RSS, the
router's MemAvailable) are printed, and written to
build/router-<arch>/vm/test/figures.txt; the console's whole output to
console.log there.

    test_vm.py ARCH IPK
"""
import hashlib
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "plugin"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "daemon"))

import vm  # noqa: E402
from make_package import make_package  # noqa: E402
from supervision import wait_until  # noqa: E402

ARCH = "mipsel"
IPK = ""
# The whole walk must end within this many seconds; then the emulator is
# killed by its pid.
TIME_LIMIT = 1500
PORTS = (7615, 8080)  # the default status port, and the one UCI sets

# One pid per running plug-in: pgrep's matches without the shell children
# of the plug-in's script (they carry its command line) and without pgrep.
PLUGINS = ("pids=$(pgrep -f /tmp/kelo/keloplugin); n=0; "
           "for p in $pids; do "
           "read -r _ _ _ pp _ </proc/$p/stat 2>/dev/null || continue; "
           "[ \"$(cat /proc/$p/comm 2>/dev/null)\" = pgrep ] && continue; "
           "case \" $(echo $pids) \" in *\" $pp \"*) ;; *) n=$((n + 1)) ;; esac; "
           "done; echo $n")

KELOD = ("for p in $(pidof kelod); do "
         "[ \"$(readlink /proc/$p/exe)\" = /usr/sbin/kelod ] && echo $p; done; true")

FPU_COUNT = ("grep -q ' /sys/kernel/debug ' /proc/mounts || "
             "mount -t debugfs debugfs /sys/kernel/debug; "
             "cat /sys/kernel/debug/mips/fpuemustats/emulated")

# One hard-float multiplication and the exit system call, without a C
# library: the FPU emulator's count must rise when it runs.
HARD_FLOAT_PROBE = r"""
void __start(void) {
  volatile float a = 1.5f, b = 2.5f;
  volatile float c = a * b;
  (void)c;
  __asm__ volatile("li $a0, 0\n li $v0, 4001\n syscall");
  for (;;) {}
}
"""


def read_text(path):
  """PATH's content, stripped, or "" when it does not exist yet."""
  try:
    with open(path) as f:
      return f.read().strip()
  except FileNotFoundError:
    return ""


def api(port, timeout=5):
  """kelod's /api through the host forward of PORT, or None."""
  try:
    with urllib.request.urlopen("http://127.0.0.1:%d/api" % port,
                                timeout=timeout) as r:
      return json.loads(r.read())
  except (OSError, urllib.error.URLError, ValueError):
    return None


def newer_ipk(ipk, out):
  """The same package as a newer build: its release raised by one."""
  with tarfile.open(ipk, "r:gz") as outer:
    members = {m.name: outer.extractfile(m).read() for m in outer.getmembers()
               if m.isfile()}
  control_name = next(n for n in members if n.endswith("control.tar.gz"))
  with tarfile.open(fileobj=io.BytesIO(members[control_name]), mode="r:gz") as c:
    entries = [(m, c.extractfile(m).read() if m.isfile() else None)
               for m in c.getmembers()]
  buf = io.BytesIO()
  version = None
  with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.GNU_FORMAT) as c:
    for m, data in entries:
      if m.name.endswith("control") and data is not None:
        text = data.decode()
        old = re.search(r"^Version: (\S+)-r(\d+)$", text, re.M)
        version = "%s-r%d" % (old.group(1), int(old.group(2)) + 1)
        data = text.replace(old.group(0), "Version: " + version).encode()
        m.size = len(data)
      c.addfile(m, io.BytesIO(data) if data is not None else None)
  members[control_name] = buf.getvalue()
  with tarfile.open(out, "w:gz", format=tarfile.GNU_FORMAT) as outer:
    for name in ("./debian-binary", "./data.tar.gz", "./control.tar.gz"):
      key = name if name in members else name[2:]
      info = tarfile.TarInfo(name)
      info.size = len(members[key])
      outer.addfile(info, io.BytesIO(members[key]))
  return version


def newer_apk(kelod, work):
  """The release's .apk of a newer build: router/release.sh run in a
  scratch checkout with the package release raised by one and other
  kelod bytes (a static ELF file runs with bytes after its end). Returns
  the directory of its dist/."""
  build = vm.BOARDS[ARCH]["build"]
  co = os.path.join(work, "checkout")
  for d in ("router", "packaging/openwrt", "build/router-" + build):
    os.makedirs(os.path.join(co, d))
  for f in ("router/release.sh", "router/lib.sh", "router/toolchain.sh",
            "router/openwrt-tools.sh", "packaging/openwrt/kelod.init",
            "packaging/openwrt/kelod.config", "CMakeLists.txt"):
    shutil.copy2(os.path.join(SOURCE, f), os.path.join(co, f))
  script = os.path.join(co, "router/release.sh")
  with open(script) as f:
    text = f.read()
  release = int(re.search(r"^PKG_RELEASE=(\d+)$", text, re.M).group(1))
  with open(script, "w") as f:
    f.write(re.sub(r"^PKG_RELEASE=\d+$", "PKG_RELEASE=%d" % (release + 1),
                   text, flags=re.M))
  with open(kelod, "rb") as f, \
      open(os.path.join(co, "build/router-%s/kelod" % build), "wb") as g:
    g.write(f.read() + b"\0newer build\n")
  tools = subprocess.run([os.path.join(SOURCE, "router/openwrt-tools.sh"),
                          "--print"], capture_output=True, text=True,
                         check=True).stdout.strip()
  made = subprocess.run([script, build], cwd=co, capture_output=True, text=True,
                        env=dict(os.environ, KELOD_OPENWRT_TOOLS=tools,
                                 SOURCE_DATE_EPOCH="1767225600"))
  assert made.returncode == 0, made.stdout + made.stderr
  return os.path.join(co, "dist"), tools


def make_pki(d):
  """A CA and a certificate for the vendor's names signed by it."""
  def run(*argv):
    subprocess.run(argv, cwd=d, check=True, capture_output=True)
  run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key", "-out",
      "ca.crt", "-days", "2", "-subj", "/CN=kelod router test CA")
  run("openssl", "req", "-newkey", "ec", "-pkeyopt",
      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
      "-out", "server.csr", "-subj", "/CN=info.kelo.example")
  with open(os.path.join(d, "san.ext"), "w") as f:
    f.write("subjectAltName=DNS:info.kelo.example,DNS:dl.kelo.example\n")
  run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt",
      "-CAkey", "ca.key", "-CAcreateserial", "-days", "2", "-extfile",
      "san.ext", "-out", "server.crt")


class RouterWalk(unittest.TestCase):
  """The steps run in order (their names sort so), each on the router the
  earlier ones left."""

  @classmethod
  def setUpClass(cls):
    cls.out = os.path.join(vm.image_dir(ARCH), "test")
    shutil.rmtree(cls.out, ignore_errors=True)
    os.makedirs(cls.out)
    cls.tmp = tempfile.mkdtemp(prefix="kelod-vm-")
    cls.figures = []
    cls.fpu_counts = []
    make_pki(cls.tmp)
    cls.package = os.path.join(cls.tmp, "kelo.tar.gz")
    cls.package_md5 = make_package(cls.package, version="1.0.0")
    control = {"info": {"openwrt-" + vm.BOARDS[ARCH]["build"]:
                        {"package": "kelo.tar.gz"}},
               "packages": {"kelo.tar.gz": {"file": cls.package}}}
    with open(os.path.join(cls.tmp, "control.json"), "w") as f:
      json.dump(control, f)
    cls.vendor_log = os.path.join(cls.tmp, "vendor.log")
    ready = os.path.join(cls.tmp, "vendor.ready")
    cls.vendor = subprocess.Popen(
        [sys.executable, os.path.join(SOURCE, "tests", "vendor",
                                      "vendor_service.py"),
         "--control", os.path.join(cls.tmp, "control.json"),
         "--log", cls.vendor_log, "--host", "127.0.0.1", "--port", "0",
         "--cert", os.path.join(cls.tmp, "server.crt"),
         "--key", os.path.join(cls.tmp, "server.key"), "--ready", ready])
    vport = int(wait_until(lambda: read_text(ready), 20, "stand-in vendor"))
    cls.newer = os.path.join(cls.tmp, "newer.ipk")
    cls.newer_version = newer_ipk(IPK, cls.newer)
    usb_files = {"kelod.ipk": IPK, "kelod-newer.ipk": cls.newer,
                 "ca.crt": os.path.join(cls.tmp, "ca.crt")}
    if vm.BOARDS[ARCH].get("apk"):
      usb_files.update(cls.apk_files())
    probe = cls.hard_float_probe()
    if probe:
      usb_files["hard-float"] = probe
    usb = os.path.join(cls.tmp, "usb.img")
    vm.make_usb(usb, usb_files)
    flash = os.path.join(cls.tmp, "flash.img")
    shutil.copyfile(vm.empty_flash(ARCH), flash)
    cls.host_ports = {p: vm.free_port() for p in PORTS}
    # The vendor answers on 443 for the info service and on its own port
    # for the download URL it hands out.
    cls.router = vm.Router(
        ARCH, flash, usb,
        forwards=[(h, g) for g, h in cls.host_ports.items()],
        guest_forwards=[(443, vport), (vport, vport)],
        log=os.path.join(cls.out, "console.log"))
    signal.signal(signal.SIGALRM, cls.time_out)
    signal.alarm(TIME_LIMIT)

  @classmethod
  def time_out(cls, *_):
    cls.router.kill()
    raise AssertionError("the walk took over %d s: emulator killed" % TIME_LIMIT)

  @classmethod
  def apk_files(cls):
    """The USB stick's files of the apk walk: the release's .apk beside the
    .ipk, a newer one, and a stand-in of the CA bundle's package, on which
    kelod's depends."""
    pkgarch = re.search(r"^kelod_[^_]+_(.+)\.ipk$", os.path.basename(IPK)).group(1)
    dist = os.path.dirname(IPK)
    apk = [os.path.join(dist, "apk", pkgarch, n)
           for n in sorted(os.listdir(os.path.join(dist, "apk", pkgarch)))]
    newer_dist, tools = newer_apk(os.path.join(vm.build_dir(ARCH), "kelod"),
                                  cls.tmp)
    newer = [os.path.join(newer_dist, "apk", pkgarch, n)
             for n in os.listdir(os.path.join(newer_dist, "apk", pkgarch))]
    cls.newer_apk_version = re.search(r"^kelod-(.+)\.apk$",
                                      os.path.basename(newer[0])).group(1)
    ca = os.path.join(cls.tmp, "ca-bundle.apk")
    subprocess.run([tools + "/bin/apk", "mkpkg", "--info", "name:ca-bundle",
                    "--info", "version:20240203-r1", "--info", "arch:noarch",
                    "--output", ca], check=True)
    return {"kelod.apk": apk[0], "kelod-newer.apk": newer[0],
            "ca-bundle.apk": ca}

  @classmethod
  def hard_float_probe(cls):
    """The hard-float program, built with the router toolchain's clang, or
    None when it cannot be built or the router has an FPU."""
    if not vm.BOARDS[ARCH].get("fpu_emulator"):
      return None
    src = os.path.join(cls.tmp, "hard-float.c")
    exe = os.path.join(cls.tmp, "hard-float")
    with open(src, "w") as f:
      f.write(HARD_FLOAT_PROBE)
    built = subprocess.run(
        ["clang-14", "--target=mipsel-linux-musl", "-march=mips32",
         "-mhard-float", "-O1", "-static", "-nostdlib", "-fuse-ld=lld",
         "-o", exe, src], capture_output=True, text=True)
    return exe if built.returncode == 0 else None

  @classmethod
  def tearDownClass(cls):
    signal.alarm(0)
    ended = cls.router.poweroff(120)
    cls.vendor.terminate()
    cls.vendor.wait()
    cls.figure("emulator ended by the router's poweroff", "yes" if ended else
               "no (killed)")
    with open(os.path.join(cls.out, "figures.txt"), "w") as f:
      f.write("".join("%s: %s\n" % kv for kv in cls.figures))
    shutil.rmtree(cls.tmp, ignore_errors=True)

  @classmethod
  def figure(cls, name, value):
    cls.figures.append((name, value))
    print("figure: %s: %s" % (name, value), file=sys.stderr)

  # -- helpers on the router ----------------------------------------------

  def sh(self, command, timeout=120, check=True):
    return self.router.sh(command, timeout, check)

  def plugins(self):
    return int(self.router.out(PLUGINS).splitlines()[-1])

  def kelod_pid(self):
    """The pid of the one kelod (not its init script, which is named
    kelod too), or 0 when none or several run."""
    out = self.router.out(KELOD)
    return int(out) if re.fullmatch(r"\d+", out) else 0

  def running(self, port, timeout=300):
    """Waits until kelod answers through PORT with a running plug-in and
    exactly one plug-in runs; returns kelod's pid."""
    host = self.host_ports[port]
    wait_until(lambda: (api(host) or {}).get("msg") == "running", timeout,
               "a running plug-in on port %d" % port, 2.0)
    wait_until(lambda: self.plugins() == 1, 30, "exactly one plug-in", 1.0)
    return self.kelod_pid()

  def downloads(self):
    with open(self.vendor_log) as f:
      return [json.loads(l) for l in f
              if json.loads(l)["path"].startswith("/pkg/")]

  def info_queries(self):
    with open(self.vendor_log) as f:
      return [json.loads(l) for l in f
              if json.loads(l)["path"].startswith("/api/plugin")]

  def count_fpu(self):
    if vm.BOARDS[ARCH].get("fpu_emulator"):
      self.fpu_counts.append(int(self.router.out(FPU_COUNT)))

  def uptime(self):
    return float(self.router.out("cut -d' ' -f1 /proc/uptime"))

  # -- the walk ---------------------------------------------------------------

  def test_01_boot(self):
    took = self.router.console(300)
    self.figure("boot to the console's shell (host s, guest s)",
                "%.1f, %.1f" % (took, self.uptime()))
    # The USB stick is unpacked by a boot script, which may still run.
    wait_until(lambda: self.sh("[ -e /tmp/usb/ca.crt ]", check=False)[0] == 0,
               60, "the USB stick unpacked", 1.0)
    self.assertEqual(self.router.out("uname -m"), vm.BOARDS[ARCH]["uname"])
    if vm.BOARDS[ARCH].get("no_vfp"):
      # kelod and every program of the walk run on a CPU without VFP.
      features = self.router.out("grep -m1 '^Features' /proc/cpuinfo").split()
      self.assertNotIn("vfp", features)
      self.assertNotIn("neon", features)
    self.assertIn("/overlay", self.router.out("cat /proc/mounts"))
    self.assertEqual(self.router.out("cat /proc/1/comm"), "procd")
    mem = self.router.out("grep MemTotal /proc/meminfo")
    self.figure("MemTotal", mem.split(":")[1].strip())
    self.sh("cp /tmp/usb/ca.crt /etc/ssl/certs/ca-certificates.crt")

  def test_02_install(self):
    started = time.monotonic()
    up = self.uptime()
    out = self.router.out("opkg install /tmp/usb/kelod.ipk", 600)
    self.assertIn("Configuring kelod", out)
    pid = self.running(PORTS[0])
    self.figure("opkg install to a running plug-in on /api (host s, guest s)",
                "%.1f, %.1f" % (time.monotonic() - started, self.uptime() - up))
    services = json.loads(self.router.out("ubus call service list"))
    instance = next(iter(services["kelod"]["instances"].values()))
    self.assertTrue(instance["running"])
    self.assertEqual(len(self.downloads()), 1)
    self.assertEqual(self.router.out("md5sum /root/.pkg/kelo/app/cache/kelo.tar.gz")
                     .split()[0], self.package_md5)
    log = self.router.out("logread -e kelod")
    self.assertIn("kelod: ", log)
    rss = self.router.out("grep VmRSS /proc/%d/status" % pid)
    self.figure("kelod VmRSS with the plug-in running", rss.split(":")[1].strip())
    avail = self.router.out("grep MemAvailable /proc/meminfo")
    self.figure("MemAvailable with kelod and the plug-in running",
                avail.split(":")[1].strip())

  def test_03_sigkill_respawn(self):
    old = self.kelod_pid()
    self.assertTrue(old)
    self.sh("kill -KILL %d" % old)
    new = wait_until(lambda: self.kelod_pid() not in (0, old) and
                     self.kelod_pid(), 60, "kelod started again by procd", 1.0)
    self.assertEqual(self.running(PORTS[0]), new)
    # Past a health tick, still one.
    time.sleep(8)
    self.assertEqual(self.plugins(), 1)

  def test_04_reboot_uses_the_cache(self):
    self.count_fpu()
    downloads = len(self.downloads())
    queries = len(self.info_queries())
    self.sh("sync")
    self.router.reset()
    self.router.send("reboot\n")
    took = self.router.console(300)
    self.figure("reboot to the console's shell (host s)", "%.1f" % took)
    self.running(PORTS[0])
    self.figure("reboot to a running plug-in on /api (host s, guest s)",
                "%.1f, %.1f" % (time.monotonic() - self.router.started,
                                self.uptime()))
    self.assertGreater(len(self.info_queries()), queries)
    self.assertEqual(len(self.downloads()), downloads)

  def test_05_uci_port(self):
    old = self.kelod_pid()
    self.sh("uci set kelod.main.port=%d && uci commit kelod && reload_config"
            % PORTS[1])
    new = self.running(PORTS[1])
    self.assertNotEqual(new, old)
    self.assertIsNone(api(self.host_ports[PORTS[0]]))

  def test_06_upgrade(self):
    old = self.kelod_pid()
    self.router.out("opkg install /tmp/usb/kelod-newer.ipk", 600)
    listed = self.router.out("opkg list-installed kelod")
    self.assertEqual(listed, "kelod - " + self.newer_version)
    self.assertEqual(self.router.out("uci get kelod.main.port"), str(PORTS[1]))
    new = wait_until(lambda: self.kelod_pid() not in (0, old) and
                     self.kelod_pid(), 60, "kelod restarted by the upgrade", 1.0)
    self.assertEqual(self.running(PORTS[1]), new)

  def test_07_remove(self):
    self.router.out("opkg remove kelod", 600)
    wait_until(lambda: self.kelod_pid() == 0 and self.plugins() == 0, 60,
               "kelod and its plug-in gone", 1.0)
    status, _ = self.sh("ls /usr/sbin/kelod /etc/init.d/kelod", check=False)
    self.assertNotEqual(status, 0)
    self.assertIsNone(api(self.host_ports[PORTS[1]]))

  def test_08_apk(self):
    if not vm.BOARDS[ARCH].get("apk"):
      self.skipTest("this router has no apk")
    apk = "apk --allow-untrusted --no-network "
    self.router.out(apk + "add --initdb /tmp/usb/ca-bundle.apk", 300)
    self.router.out(apk + "add /tmp/usb/kelod.apk", 600)
    # opkg's removal kept the changed UCI file, and apk keeps it too.
    port = int(self.router.out("uci get kelod.main.port"))
    self.assertEqual(port, PORTS[1])
    old = self.running(port)
    self.router.out(apk + "add /tmp/usb/kelod-newer.apk", 600)
    self.assertIn("kelod-%s " % self.newer_apk_version,
                  self.router.out("apk list --installed kelod"))
    new = wait_until(lambda: self.kelod_pid() not in (0, old) and
                     self.kelod_pid(), 60, "kelod restarted by the upgrade", 1.0)
    self.assertEqual(self.running(port), new)
    self.router.out(apk + "del kelod", 600)
    wait_until(lambda: self.kelod_pid() == 0 and self.plugins() == 0, 60,
               "kelod and its plug-in gone", 1.0)
    status, _ = self.sh("ls /usr/sbin/kelod /etc/init.d/kelod", check=False)
    self.assertNotEqual(status, 0)

  def test_09_no_fpu_use(self):
    if not vm.BOARDS[ARCH].get("fpu_emulator"):
      self.skipTest("this router's CPU has an FPU")
    self.count_fpu()
    self.figure("FPU instructions emulated by the kernel, per boot",
                self.fpu_counts)
    self.assertEqual(sum(self.fpu_counts), 0)
    # The count is live: one hard-float instruction raises it.
    status, _ = self.sh("[ -e /tmp/usb/hard-float ]", check=False)
    if status != 0:
      self.skipTest("no hard-float program (clang-14 could not build it)")
    self.sh("/tmp/usb/hard-float")
    after = int(self.router.out(FPU_COUNT))
    self.figure("FPU instructions emulated after the hard-float program", after)
    self.assertGreater(after, 0)


def main():
  global ARCH, IPK
  if len(sys.argv) < 3:
    sys.exit("usage: test_vm.py ARCH IPK [unittest options]")
  ARCH, IPK = sys.argv[1], os.path.abspath(sys.argv[2])
  unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
  main()
