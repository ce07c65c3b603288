#!/usr/bin/env python3
"""kelod's packages from router/release.sh, installed, upgraded and removed
by OpenWrt's own opkg and apk-tools v3 on the x86_64 router root under
procd (see openwrt.py), with the stand-in vendor service and plug-in of the
whole-daemon tests:
  - a package of another architecture is refused;
  - after install kelod is enabled, runs and its page answers;
  - an upgrade to a newer build restarts kelod and keeps the package cache,
    the binding, the run log and a changed /etc/config/kelod; a service
    that was disabled stays disabled;
  - after removal no kelod, no plug-in and no init-script link remain;
  - while an image is built (IPKG_INSTROOT) the install script only
    enables the service in the image.

Run as: run-in-router-root python3 tests/packaging/test_packages.py
"""
import hashlib
import io
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import openwrt  # noqa: E402
from openwrt import Procd, harness  # noqa: E402
import supervision  # noqa: E402
from supervision import plugin_processes, quiet_package  # noqa: E402

ROOT = openwrt.ROOT
OLD, NEW = "1.0.0", "1.0.1"
PKGS = "/tmp/packages"  # the sandbox's /tmp: the router's too
CACHE = supervision.CACHE
RUN_LOG = supervision.PKG_ROOT + "/log/run.log"
ACTIVATE = "/tmp/kelo/activate_status"
FOREIGN = "aarch64_generic"

# How each package manager is asked, and where each package lies.
MANAGERS = {
    "opkg": {
        "install": ["opkg", "install"],
        "remove": ["opkg", "remove", "kelod"],
        "file": lambda ver, arch: "kelod_%s-r1_%s.ipk" % (ver, arch),
        "refusal": "incompatible with the architectures configured",
    },
    "apk": {
        "install": ["apk", "add", "--allow-untrusted", "--no-network"],
        "remove": ["apk", "del", "kelod"],
        "file": lambda ver, arch: "apk/%s/kelod-%s-r1.apk" % (arch, ver),
        "refusal": "error: uninstallable",
    },
}


def stand_in_aarch64():
  """An ELF header of a 64-bit ARM program: enough for release.sh."""
  ident = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
  return ident + struct.pack("<HH", 2, 183) + b"kelod for aarch64\n"


def release(kelod, version, out):
  """Runs router/release.sh in a scratch checkout whose x86_64 kelod is
  KELOD (bytes), with a stand-in aarch64 kelod beside it; moves its dist/
  to OUT."""
  co = tempfile.mkdtemp(prefix="kelod-co-")
  try:
    for d in ("router", "packaging/openwrt", "build/router-x86_64",
              "build/router-aarch64"):
      os.makedirs(os.path.join(co, d))
    for f in ("router/release.sh", "router/lib.sh", "router/toolchain.sh",
              "router/openwrt-tools.sh", "packaging/openwrt/kelod.init",
              "packaging/openwrt/kelod.config"):
      shutil.copy2(os.path.join(openwrt.SOURCE, f), os.path.join(co, f))
    with open(os.path.join(co, "CMakeLists.txt"), "w") as f:
      f.write("project(kelod VERSION %s LANGUAGES CXX)\n" % version)
    for arch, data in (("x86_64", kelod), ("aarch64", stand_in_aarch64())):
      with open(os.path.join(co, "build/router-%s/kelod" % arch), "wb") as f:
        f.write(data)
    out_ = subprocess.run(
        [os.path.join(co, "router/release.sh"), "x86_64", "aarch64"], cwd=co,
        env={**os.environ, "SOURCE_DATE_EPOCH": "1767225600",
             "KELOD_OPENWRT_TOOLS": openwrt.tools()},
        capture_output=True, text=True, timeout=120)
    assert out_.returncode == 0, out_.stdout + out_.stderr
    shutil.move(os.path.join(co, "dist"), out)
  finally:
    shutil.rmtree(co)


def digest(path):
  with open(path, "rb") as f:
    return hashlib.sha256(f.read()).hexdigest()


# What the router holds besides what a package install or removal changes:
# the kernel's trees, the package managers' databases, uci's changes, the
# running services' sockets and locks, and what the tests and the stand-in
# vendor service and plug-in keep in /tmp. /var is the sandbox's (the
# machine's): of it only kelod's own files count (VAR_FILES).
NOT_THE_ROUTERS = ("/proc", "/sys", "/dev", "/run", "/var", "/usr/lib/opkg",
                   "/tmp/usr/lib/opkg", "/lib/apk/db", "/tmp/.uci",
                   "/tmp/.sandbox", "/tmp/vendor", PKGS,
                   supervision.SIGNALS_LOG, supervision.START_MASKS_LOG)
VAR_FILES = ("/var/model", "/var/run/keloplugin.pid")


def router_files():
  """{path: (kind, mode, content)} of every file, directory and link of the
  router, but for NOT_THE_ROUTERS."""
  found = {p: ("file", 0, digest(ROOT + p)) for p in VAR_FILES
           if os.path.exists(ROOT + p)}
  for top, dirs, files in os.walk(ROOT):
    rel = "/" + os.path.relpath(top, ROOT) if top != ROOT else ""
    dirs[:] = [d for d in dirs if rel + "/" + d not in NOT_THE_ROUTERS]
    for n in dirs + files:
      path = rel + "/" + n
      if path in NOT_THE_ROUTERS:
        continue
      full = ROOT + path
      st = os.lstat(full)
      if os.path.islink(full):
        found[path] = ("link", 0, os.readlink(full))
      elif os.path.isdir(full):
        found[path] = ("dir", st.st_mode & 0o7777, None)
      elif os.path.isfile(full):
        found[path] = ("file", st.st_mode & 0o7777, digest(full))
      else:
        found[path] = ("other", st.st_mode, None)
  return found


class Packages(supervision.SupervisionCase):

  @classmethod
  def setUpClass(cls):
    super().setUpClass()
    with open(ROOT + "/usr/sbin/kelod", "rb") as f:
      kelod = f.read()
    openwrt.setup_root(kelod=False)
    harness.remove_path(PKGS)
    os.makedirs(PKGS)
    release(kelod, OLD, PKGS + "/" + OLD)
    # A newer build: another version, and other bytes, as a rebuilt kelod
    # has (a static ELF file runs with bytes after its end).
    release(kelod + b"\0newer build\n", NEW, PKGS + "/" + NEW)
    # apk's database, holding the CA bundle's package.
    ca = PKGS + "/ca-bundle.apk"
    subprocess.run([openwrt.tools() + "/bin/apk", "mkpkg", "--info",
                    "name:ca-bundle", "--info", "version:20240203-r1",
                    "--info", "arch:noarch", "--output", ca], check=True)
    subprocess.run(["chroot", ROOT, "/usr/bin/apk", "add", "--initdb",
                    "--allow-untrusted", "--no-network", "--quiet", ca],
                   check=True)

  def setUp(self):
    super().setUp()
    # What an earlier case left in /etc/config (a changed conffile is kept
    # on removal, a new one set beside it).
    for name in os.listdir(ROOT + "/etc/config"):
      if name.startswith("kelod"):
        os.remove(os.path.join(ROOT, "etc/config", name))
    self.vendor.serve_package(**quiet_package())

  def package(self, manager, version, arch="x86_64"):
    return os.path.join(PKGS, version, MANAGERS[manager]["file"](version, arch))

  def assert_installed(self, yes):
    for path in ("/usr/sbin/kelod", "/etc/init.d/kelod"):
      self.assertEqual(os.path.exists(ROOT + path), yes, path)

  def links(self):
    return sorted(n for n in os.listdir(ROOT + "/etc/rc.d") if "kelod" in n)

  def check_manager(self, manager):
    m = MANAGERS[manager]
    procd = Procd(self)
    run = lambda *argv, check=True: procd.run(*(list(argv)), check=check)

    # Another architecture's package: refused, nothing installed.
    out = run(*m["install"], self.package(manager, OLD, FOREIGN), check=False)
    self.assertNotEqual(out.returncode, 0, out.stdout)
    self.assertIn(m["refusal"], out.stdout + out.stderr)
    self.assert_installed(False)

    # Install: enabled and started.
    before = router_files()
    run(*m["install"], self.package(manager, OLD))
    self.assert_installed(True)
    self.assertEqual(self.links(), ["K10kelod", "S99kelod"])
    installed = procd.running_kelod()
    # What an upgrade must keep: a setting changed by the user (in effect
    # before the upgrade), the cache, the binding (the plug-in's activation
    # status, copied into the cache when the page is read) and the run log.
    run("uci", "set", "kelod.main.pkg_root=" + supervision.PKG_ROOT + "/")
    run("uci", "commit", "kelod")
    run("ubus", "call", "service", "event",
        '{"type":"config.change","data":{"package":"kelod"}}')
    first = procd.running_kelod(other_than=installed)
    config = digest(ROOT + "/etc/config/kelod")
    os.makedirs(os.path.dirname(ACTIVATE), exist_ok=True)
    with open(ACTIVATE, "w") as f:
      f.write("bound-to-user-1")
    self.assertTrue(supervision.api()["bound"])
    kept = {f: digest(f) for f in (
        CACHE + "/kelo.tar.gz", CACHE + "/kelo.tar.gz.md5",
        CACHE + "/activate_status", ROOT + "/usr/sbin/kelo/.sn")}
    with open(RUN_LOG) as f:
      run_log = f.read()
    self.assertIn("kelod: status page on", run_log)

    # Upgrade: the new kelod runs (procd restarts an unchanged command line
    # only because the file changed), the rest is kept.
    run(*m["install"], self.package(manager, NEW))
    with open(ROOT + "/usr/sbin/kelod", "rb") as f:
      self.assertTrue(f.read().endswith(b"newer build\n"))
    second = procd.running_kelod(other_than=first)
    self.assertEqual(procd.instance()["command"][-3],
                     supervision.PKG_ROOT + "/")
    self.assertEqual(digest(ROOT + "/etc/config/kelod"), config)
    self.assertEqual(self.links(), ["K10kelod", "S99kelod"])
    for f, d in kept.items():
      self.assertEqual(digest(f), d, f)
    # The plug-in was launched afresh, without its activation status: the
    # router stays bound through the cache.
    self.assertFalse(os.path.exists(ACTIVATE))
    self.assertTrue(supervision.api()["bound"])
    with open(RUN_LOG) as f:
      self.assertTrue(f.read().startswith(run_log))

    # Removal: stopped, disabled, gone, and so is everything kelod made;
    # the changed /etc/config/kelod stays, as the package managers keep a
    # changed conffile.
    changed_config = self.read(ROOT + "/etc/config/kelod")
    run(*m["remove"])
    self.assert_installed(False)
    self.assertEqual(self.links(), [])
    procd.wait(lambda: procd.kelod_pid() == 0 and not plugin_processes(), 15,
               "kelod and its plug-in to stop")
    self.assertFalse(os.path.exists("/proc/%d" % second))
    self.assertEqual(self.read(ROOT + "/etc/config/kelod"), changed_config)
    os.remove(ROOT + "/etc/config/kelod")
    self.assert_same_files(before, router_files())

    # Disabled before an upgrade: stays disabled.
    run(*m["install"], self.package(manager, OLD))
    procd.running_kelod()
    run("/etc/init.d/kelod", "disable")
    run(*m["install"], self.package(manager, NEW))
    self.assertEqual(self.links(), [])
    # An unchanged configuration goes with the rest.
    run(*m["remove"])
    procd.wait(lambda: procd.kelod_pid() == 0 and not plugin_processes(), 15,
               "kelod and its plug-in to stop")
    self.assert_same_files(before, router_files())

  def read(self, path):
    with open(path, "rb") as f:
      return f.read()

  def assert_same_files(self, before, after):
    self.maxDiff = None
    diff = sorted((p, before.get(p), after.get(p))
                  for p in set(before) | set(after)
                  if before.get(p) != after.get(p))
    self.assertEqual(diff, [], "the router differs from before the install")

  def test_opkg(self):
    self.check_manager("opkg")

  def test_apk(self):
    self.check_manager("apk")

  def test_opkg_fits_a_small_overlay(self):
    # opkg wants the package's Installed-Size free on /overlay, the flash
    # file system under the root, which compresses what it holds: an
    # overlay with room for the packed files but not for the unpacked ones
    # takes the package, as it takes OpenWrt's own.
    path = self.package("opkg", OLD)
    with tarfile.open(path) as ipk:
      data = ipk.extractfile("./data.tar.gz").read()
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
      unpacked = sum(m.size for m in tar.getmembers() if m.isreg())
    packed_kib, unpacked_kib = len(data) // 1024 + 1, unpacked // 1024
    self.assertLess(packed_kib + 16, unpacked_kib - 16)
    # Mounted before procd starts, so that procd's mount namespace, a copy
    # of this one, has it at the same place whatever the paths above the
    # root are in it.
    overlay = ROOT + "/overlay"
    os.makedirs(overlay, exist_ok=True)
    self.addCleanup(os.rmdir, overlay)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk"
                    % ((packed_kib + unpacked_kib) // 2), "tmpfs", overlay],
                   check=True)
    self.addCleanup(subprocess.run, ["umount", overlay], check=True)
    procd = Procd(self)
    out = procd.run("opkg", "install", path, check=False)
    self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
    self.assert_installed(True)
    procd.running_kelod()
    procd.run("opkg", "remove", "kelod")
    procd.wait(lambda: procd.kelod_pid() == 0 and not plugin_processes(), 15,
               "kelod and its plug-in to stop")

  def test_image_build_only_enables(self):
    # OpenWrt's image builder runs the install script with IPKG_INSTROOT
    # naming the image's root: the link appears there, nothing starts.
    image = tempfile.mkdtemp(prefix="kelod-image-")
    self.addCleanup(shutil.rmtree, image)
    for d in ("etc/rc.d", "etc/init.d", "lib/functions", "usr/lib/opkg/info",
              "usr/share/libubox", "var/lock"):
      os.makedirs(os.path.join(image, d))
    for f in ("etc/rc.common", "lib/functions.sh", "lib/functions/procd.sh",
              "lib/functions/service.sh", "usr/share/libubox/jshn.sh"):
      shutil.copy(ROOT + "/" + f, os.path.join(image, f))
    shutil.copy(os.path.join(openwrt.SOURCE, "packaging/openwrt/kelod.init"),
                os.path.join(image, "etc/init.d/kelod"))
    with open(os.path.join(image, "usr/lib/opkg/info/kelod.list"), "w") as f:
      f.write("/etc/config/kelod\n/etc/init.d/kelod\n/usr/sbin/kelod\n")
    with tempfile.TemporaryDirectory() as ctl:
      subprocess.run(["tar", "-xzf", self.package("opkg", OLD), "-C", ctl,
                      "./control.tar.gz"], check=True)
      subprocess.run(["tar", "-xzf", ctl + "/control.tar.gz", "-C", ctl],
                     check=True)
      procd = Procd(self)
      # Run by the router's shell, but inside a scratch directory that
      # stands for the image being built.
      shutil.copytree(image, ROOT + "/tmp/image")
      shutil.copy(ctl + "/postinst", ROOT + "/tmp/kelod.postinst")
      out = procd.run("/usr/bin/env", "IPKG_INSTROOT=/tmp/image", "/bin/sh",
                      "/tmp/kelod.postinst", check=False)
    self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
    self.assertEqual(os.readlink(ROOT + "/tmp/image/etc/rc.d/S99kelod"),
                     "../init.d/kelod")
    self.assertFalse(os.path.lexists(ROOT + "/etc/rc.d/S99kelod"))
    self.assertIsNone(procd.instance())
    harness.remove_path(ROOT + "/tmp/image")


if __name__ == "__main__":
  openwrt.skip_unless_ready()
  harness.main()
