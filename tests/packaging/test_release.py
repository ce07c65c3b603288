#!/usr/bin/env python3
"""router/release.sh, run in a scratch copy of the checkout whose
build/router-<arch>/kelod are small stand-in ELF files (and whose
router/build.sh, where there is one, is a stand-in that records what
it was asked to build and makes those files): the archives, and the .ipk and
.apk packages of each OpenWrt architecture (their contents here; opkg and apk
install them in test_packages.py). `apk mkpkg` comes from
router/openwrt-tools.sh, which must have been run.

Usage: test_release.py SOURCE_DIR
"""
import gzip
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest

SOURCE_DIR = TOOLS = None
ARCHES = ["x86_64", "aarch64", "arm", "mipsel"]
VERSION = "3.4.5"
COMMIT_TIME = 1767225600  # 2026-01-01 00:00:00 UTC
NOBODY = 65534  # an ordinary user's id
PKG_VERSION = VERSION + "-r1"
CONTROL_FIELDS = ["Package", "Version", "Depends", "License", "Section",
                  "Architecture", "Installed-Size", "Description"]
# The files every package installs, with their modes.
PACKAGED = {"etc/config/kelod": 0o644, "etc/init.d/kelod": 0o755,
            "usr/sbin/kelod": 0o755}
SOURCES = {"etc/config/kelod": "packaging/openwrt/kelod.config",
           "etc/init.d/kelod": "packaging/openwrt/kelod.init"}

# ELF class (1: 32-bit, 2: 64-bit), byte order (1: little-endian) and
# machine of each router CPU.
ELF = {"x86_64": (2, 1, 62), "aarch64": (2, 1, 183), "arm": (1, 1, 40),
       "mipsel": (1, 1, 8)}

STUB_ROUTER_BUILD = """#!/bin/sh
echo "$*" >>build-calls
for a in "$@"; do
  mkdir -p build/router-$a
  cp stand-ins/$a build/router-$a/kelod
done
"""


def stand_in_kelod(arch):
  """An ELF header for ARCH and a text that names it."""
  cls, data, machine = ELF[arch]
  ident = b"\x7fELF" + bytes([cls, data, 1]) + bytes(9)
  return ident + struct.pack("<HH", 2, machine) + b"kelod for " + \
      arch.encode() + b"\n"


def openwrt_arches(arch):
  """The OpenWrt architecture names ARCH's build serves, from the table in
  router/lib.sh."""
  out = subprocess.run(
      ["bash", "-c", 'source "$0" && router_openwrt_arches "$1"',
       os.path.join(SOURCE_DIR, "router/lib.sh"), arch],
      capture_output=True, text=True, check=True)
  return out.stdout.split()


def package_files(arch):
  """The .ipk and .apk files of ARCH's build, as paths under dist/."""
  names = []
  for ow in openwrt_arches(arch):
    names += ["kelod_%s_%s.ipk" % (PKG_VERSION, ow),
              "apk/%s/kelod-%s.apk" % (ow, PKG_VERSION)]
  return names


def source_bytes(name, arch):
  if name == "usr/sbin/kelod":
    return stand_in_kelod(arch)
  with open(os.path.join(SOURCE_DIR, SOURCES[name]), "rb") as f:
    return f.read()


def members(data):
  """{name: (TarInfo, bytes)} of a gzip-compressed tar in DATA."""
  out = {}
  with tarfile.open(fileobj=io.BytesIO(data)) as tar:
    for m in tar.getmembers():
      out[m.name] = (m, tar.extractfile(m).read() if m.isreg() else None)
  return out


class Release(unittest.TestCase):

  def checkout(self, built, router_build=True):
    """A scratch checkout with kelod built for BUILT, committed at
    COMMIT_TIME; with the stand-in router/build.sh if ROUTER_BUILD."""
    root = tempfile.mkdtemp(prefix="kelod-release-")
    self.addCleanup(shutil.rmtree, root)
    os.makedirs(os.path.join(root, "router"))
    os.makedirs(os.path.join(root, "packaging/openwrt"))
    os.makedirs(os.path.join(root, "stand-ins"))
    for script in ("release.sh", "lib.sh", "toolchain.sh",
                   "openwrt-tools.sh"):
      shutil.copy2(os.path.join(SOURCE_DIR, "router", script),
                   os.path.join(root, "router"))
    for f in ("kelod.init", "kelod.config"):
      shutil.copy2(os.path.join(SOURCE_DIR, "packaging/openwrt", f),
                   os.path.join(root, "packaging/openwrt"))
    with open(os.path.join(root, "CMakeLists.txt"), "w") as f:
      f.write("cmake_minimum_required(VERSION 3.25)\n"
              "project(kelod VERSION %s LANGUAGES CXX)\n" % VERSION)
    for a in ARCHES:
      with open(os.path.join(root, "stand-ins", a), "wb") as f:
        f.write(stand_in_kelod(a))
    for a in built:
      os.makedirs(os.path.join(root, "build", "router-" + a))
      shutil.copy(os.path.join(root, "stand-ins", a),
                  os.path.join(root, "build", "router-" + a, "kelod"))
    if router_build:
      path = os.path.join(root, "router", "build.sh")
      with open(path, "w") as f:
        f.write(STUB_ROUTER_BUILD)
      os.chmod(path, 0o755)
    env = {**os.environ, "GIT_AUTHOR_DATE": "@%d" % COMMIT_TIME,
           "GIT_COMMITTER_DATE": "@%d" % COMMIT_TIME}
    for cmd in (["init", "-q"], ["add", "-A"],
                ["-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm",
                 "fixture"]):
      subprocess.run(["git", "-C", root] + cmd, env=env, check=True)
    return root

  def release(self, root, *arches, env=None, user=None):
    """Runs the release in ROOT, as USER (a user id) if given."""
    base = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    base["KELOD_OPENWRT_TOOLS"] = TOOLS
    argv = [os.path.join(root, "router/release.sh")] + list(arches)
    if user is not None:
      argv = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user,
              "--clear-groups"] + argv
      base["HOME"] = root
    return subprocess.run(argv, cwd=root, env={**base, **(env or {})},
                          capture_output=True, text=True, timeout=60)

  def dist(self, root):
    """Every file under dist/, as a path relative to it."""
    d = os.path.join(root, "dist")
    found = []
    for top, _, files in os.walk(d):
      found += [os.path.relpath(os.path.join(top, f), d) for f in files]
    return sorted(found)

  def build_calls(self, root):
    path = os.path.join(root, "build-calls")
    if not os.path.exists(path):
      return []
    with open(path) as f:
      return f.read().splitlines()

  def check_archive(self, root, arch, mtime):
    """One archive: the two files, root:root, 0755, dated MTIME, holding
    this arch's kelod and the init script."""
    path = os.path.join(root, "dist", "kelod-%s-%s.tar.gz" % (VERSION, arch))
    with open(path, "rb") as f:
      head = f.read(10)
    # gzip without a file name and without a time stamp of its own.
    self.assertEqual(head[:3], b"\x1f\x8b\x08")
    self.assertEqual(head[3] & 0x08, 0, "gzip header names a file")
    self.assertEqual(head[4:8], bytes(4), "gzip header has a time stamp")
    with tarfile.open(path) as tar:
      members = tar.getmembers()
      self.assertEqual([m.name for m in members],
                       ["etc/init.d/kelod", "usr/sbin/kelod"])
      for m in members:
        self.assertTrue(m.isreg(), m.name)
        self.assertEqual((m.uid, m.gid, m.mode, m.mtime),
                         (0, 0, 0o755, mtime), m.name)
      self.assertEqual(tar.extractfile("usr/sbin/kelod").read(),
                       stand_in_kelod(arch))
      with open(os.path.join(SOURCE_DIR, "packaging/openwrt/kelod.init"),
                "rb") as f:
        self.assertEqual(tar.extractfile("etc/init.d/kelod").read(), f.read())

  def check_gzip(self, data):
    # gzip without a file name and without a time stamp of its own.
    self.assertEqual(data[:3], b"\x1f\x8b\x08")
    self.assertEqual(data[3] & 0x08, 0, "gzip header names a file")
    self.assertEqual(data[4:8], bytes(4), "gzip header has a time stamp")

  def check_ipk(self, root, arch, ow, mtime):
    """One .ipk in OpenWrt's layout, for OpenWrt architecture OW, holding
    ARCH's kelod."""
    with open(os.path.join(root, "dist", "kelod_%s_%s.ipk"
                           % (PKG_VERSION, ow)), "rb") as f:
      ipk = f.read()
    self.check_gzip(ipk)
    with tarfile.open(fileobj=io.BytesIO(ipk)) as tar:
      self.assertEqual(tar.getnames(), ["./debian-binary", "./data.tar.gz",
                                        "./control.tar.gz"])
      outer = {n: tar.extractfile(n).read() for n in tar.getnames()}
    self.assertEqual(outer["./debian-binary"], b"2.0\n")
    data = members(outer["./data.tar.gz"])
    files = {n[2:]: v for n, v in data.items() if v[0].isreg()}
    self.assertEqual(sorted(files), sorted(PACKAGED))
    for name, (info, content) in files.items():
      self.assertEqual(content, source_bytes(name, arch), name)
      self.assertEqual(info.mode, PACKAGED[name], name)
    for info, _ in data.values():
      self.assertEqual((info.uid, info.gid, info.mtime), (0, 0, mtime),
                       info.name)
      if info.isdir():
        self.assertEqual(info.mode, 0o755, info.name)
    control = members(outer["./control.tar.gz"])
    text = control["./control"][1].decode()
    fields = [line.split(": ", 1) for line in text.splitlines()]
    self.assertEqual([f[0] for f in fields], CONTROL_FIELDS)
    fields = dict(fields)
    self.assertEqual(
        {k: fields[k] for k in ("Package", "Version", "Depends",
                                "Architecture")},
        {"Package": "kelod", "Version": PKG_VERSION, "Depends": "ca-bundle",
         "Architecture": ow})
    # As OpenWrt's own packages: the compressed data's bytes.
    self.assertEqual(int(fields["Installed-Size"]), len(outer["./data.tar.gz"]))
    for k in ("License", "Section", "Description"):
      self.assertTrue(fields[k].strip(), k)
    self.assertEqual(control["./conffiles"][1], b"/etc/config/kelod\n")
    for script, call in (("postinst", "default_postinst $0 $@"),
                         ("prerm", "default_prerm $0 $@")):
      info, content = control["./" + script]
      self.assertEqual(info.mode, 0o755, script)
      self.assertTrue(content.startswith(b"#!/bin/sh\n"), script)
      self.assertIn(b". ${IPKG_INSTROOT}/lib/functions.sh\n", content)
      self.assertTrue(content.endswith(call.encode() + b"\n"), script)
    # What kelod made goes after a removal (test_packages.py), not after an
    # upgrade, for which opkg runs postrm too.
    info, content = control["./postrm"]
    self.assertEqual(info.mode, 0o755)
    self.assertTrue(content.startswith(
        b'#!/bin/sh\n[ "$1" = "remove" ] || exit 0\n'))

  def check_apk(self, root, arch, ow):
    """One .apk for OpenWrt architecture OW holding ARCH's kelod, read back
    with apk itself."""
    path = os.path.join(root, "dist", "apk", ow, "kelod-%s.apk" % PKG_VERSION)
    dump = subprocess.run([TOOLS + "/bin/apk", "adbdump", path],
                          capture_output=True, text=True, check=True).stdout
    for line in ("  name: kelod", "  version: " + PKG_VERSION,
                 "  arch: " + ow, "    - ca-bundle", "    default_postinst",
                 "    default_prerm", "    export PKG_UPGRADE=1"):
      self.assertIn(line + "\n", dump)
    # Every path root's, whoever ran the release.
    owners = re.findall(r"^ +(user|group): (\S+)$", dump, re.M)
    self.assertTrue(owners)
    self.assertEqual({o for o in owners}, {("user", "root"), ("group", "root")})
    scripts = dump[dump.index("\nscripts:\n"):]
    self.assertEqual(re.findall(r"^  ([a-z-]+): \|$", scripts, re.M),
                     ["post-install", "pre-deinstall", "post-deinstall",
                      "post-upgrade"])
    out = os.path.join(root, "extracted-" + ow)
    os.mkdir(out)
    subprocess.run([TOOLS + "/bin/apk", "extract", "--allow-untrusted",
                    "--destination", out, path], check=True,
                   capture_output=True)
    meta = "lib/apk/packages/kelod."
    found = {}
    for top, _, names in os.walk(out):
      for n in names:
        with open(os.path.join(top, n), "rb") as f:
          found[os.path.relpath(os.path.join(top, n), out)] = f.read()
    self.assertEqual(sorted(found), sorted(list(PACKAGED) + [
        meta + "list", meta + "conffiles", meta + "conffiles_static"]))
    for name in PACKAGED:
      self.assertEqual(found[name], source_bytes(name, arch), name)
    self.assertEqual(found[meta + "list"], b"".join(
        b"/" + n.encode() + b"\n" for n in sorted(PACKAGED)))
    self.assertEqual(found[meta + "conffiles"], b"/etc/config/kelod\n")

  def test_archives_for_what_was_built_or_named(self):
    cases = [
        # (built, arguments, router/build.sh there, archives, builds asked)
        (ARCHES, [], True, ARCHES, []),
        (["x86_64", "mipsel"], [], True, ["x86_64", "mipsel"], []),
        (["x86_64", "mipsel"], ["mipsel"], True, ["mipsel"], []),
        ([], [], True, ARCHES, [" ".join(ARCHES)]),
        (["x86_64"], ["aarch64", "x86_64", "arm"], True,
         ["aarch64", "x86_64", "arm"], ["aarch64 arm"]),
    ]
    for built, args, stub, want, calls in cases:
      with self.subTest(built=built, args=args):
        root = self.checkout(built, stub)
        # Whatever an earlier release left in dist/ goes.
        os.makedirs(os.path.join(root, "dist"))
        for old in ("kelod-0.0.1-arm.tar.gz", "SHA256SUMS"):
          open(os.path.join(root, "dist", old), "w").close()
        out = self.release(root, *args)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.build_calls(root), calls)
        names = []
        for a in want:
          names += ["kelod-%s-%s.tar.gz" % (VERSION, a)] + package_files(a)
        self.assertEqual(self.dist(root), sorted(names + ["SHA256SUMS"]))
        for a in want:
          self.check_archive(root, a, COMMIT_TIME)
        with open(os.path.join(root, "dist", "SHA256SUMS")) as f:
          listed = [line.split("  ", 1)[1] for line in f.read().splitlines()]
        self.assertEqual(sorted(listed), sorted(names))
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"],
                               cwd=os.path.join(root, "dist"),
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

  def test_packages_of_each_openwrt_architecture(self):
    root = self.checkout(ARCHES)
    out = self.release(root)
    self.assertEqual(out.returncode, 0, out.stderr)
    for a in ARCHES:
      self.assertTrue(openwrt_arches(a), a)
      for ow in openwrt_arches(a):
        with self.subTest(arch=a, openwrt=ow):
          self.check_ipk(root, a, ow, COMMIT_TIME)
          self.check_apk(root, a, ow)

  def test_files_are_roots_whoever_runs_it(self):
    # A checkout of an ordinary user, who runs the release.
    root = self.checkout(["mipsel"])
    for top, dirs, files in os.walk(root):
      for n in dirs + files:
        os.lchown(os.path.join(top, n), NOBODY, NOBODY)
    os.chown(root, NOBODY, NOBODY)
    out = self.release(root, user=NOBODY)
    # Where this user cannot have a user namespace (inside some
    # containers), the release refuses plainly rather than record the
    # user as the owner.
    can_map = subprocess.run(
        ["unshare", "--user", "--map-root-user", "true"], user=NOBODY,
        group=NOBODY, extra_groups=[], capture_output=True).returncode == 0
    if not can_map:
      self.assertNotEqual(out.returncode, 0)
      self.assertIn("cannot map itself to root in a user namespace",
                    out.stderr)
      self.assertEqual(self.dist(root), [])
      return
    self.assertEqual(out.returncode, 0, out.stderr)
    self.check_archive(root, "mipsel", COMMIT_TIME)
    for ow in openwrt_arches("mipsel"):
      self.check_ipk(root, "mipsel", ow, COMMIT_TIME)
      self.check_apk(root, "mipsel", ow)

  def test_same_bytes_again_and_the_date_from_SOURCE_DATE_EPOCH(self):
    root = self.checkout(["arm"])
    sums = []
    for _ in range(2):
      self.assertEqual(self.release(root).returncode, 0)
      files = {}
      for name in self.dist(root):
        with open(os.path.join(root, "dist", name), "rb") as f:
          files[name] = f.read()
      sums.append(files)
    self.assertEqual(sums[0], sums[1])
    out = self.release(root, env={"SOURCE_DATE_EPOCH": "1700000000"})
    self.assertEqual(out.returncode, 0, out.stderr)
    self.check_archive(root, "arm", 1700000000)
    self.check_ipk(root, "arm", openwrt_arches("arm")[0], 1700000000)

  def test_a_router_unpacks_it_with_busybox_tar(self):
    busybox = shutil.which("busybox")
    self.assertTrue(busybox, "busybox is not installed (scripts/deps.sh)")
    root = self.checkout(["mipsel"])
    self.assertEqual(self.release(root).returncode, 0)
    device = os.path.join(root, "device")
    sbin = os.path.join(device, "usr/sbin")
    os.makedirs(sbin)
    os.chmod(sbin, 0o700)
    archive = os.path.join(root, "dist", "kelod-%s-mipsel.tar.gz" % VERSION)
    out = subprocess.run([busybox, "tar", "-xzf", archive, "-C", device],
                         capture_output=True, text=True)
    self.assertEqual(out.returncode, 0, out.stderr)
    for path in ("usr/sbin/kelod", "etc/init.d/kelod"):
      st = os.stat(os.path.join(device, path))
      self.assertEqual(st.st_mode & 0o7777, 0o755, path)
    # No directory entries: /usr/sbin keeps its own mode.
    self.assertEqual(os.stat(sbin).st_mode & 0o7777, 0o700)

  def test_refuses_what_it_cannot_release(self):
    wrong_cpu = lambda root: shutil.copy(
        os.path.join(root, "stand-ins", "x86_64"),
        os.path.join(root, "build", "router-aarch64", "kelod"))
    cases = [
        # (built, router/build.sh there, arguments, change, message)
        (["x86_64"], False, ["arm"], None,
         "no build/router-<arch>/kelod for arm, and no "
         "router/build.sh"),
        (ARCHES, True, ["sparc"], None, "unknown arch 'sparc'"),
        (ARCHES, True, [], wrong_cpu,
         "build/router-aarch64/kelod is not a kelod for aarch64"),
    ]
    for built, stub, args, change, message in cases:
      with self.subTest(args=args, message=message):
        root = self.checkout(built, stub)
        if change:
          change(root)
        out = self.release(root, *args)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn(message, out.stderr)
        self.assertEqual(self.dist(root), [])


if __name__ == "__main__":
  SOURCE_DIR = sys.argv.pop(1)
  tools = subprocess.run([os.path.join(SOURCE_DIR, "router/openwrt-tools.sh"),
                          "--print"], capture_output=True, text=True)
  if tools.returncode != 0:
    print("the OpenWrt tools are not built (router/openwrt-tools.sh)",
          file=sys.stderr)
    sys.exit(77)
  TOOLS = tools.stdout.strip()
  unittest.main(verbosity=2)
