#!/usr/bin/env python3
"""scripts/release.sh, run in a scratch copy of the checkout whose
build/router-<arch>/kelod are small stand-in ELF files (and whose
scripts/router-build.sh, where there is one, is a stand-in that records what
it was asked to build and makes those files).

Usage: test_release.py SOURCE_DIR
"""
import gzip
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest

SOURCE_DIR = None
ARCHES = ["x86_64", "aarch64", "armhf", "mipsel"]
VERSION = "3.4.5"
COMMIT_TIME = 1767225600  # 2026-01-01 00:00:00 UTC

# ELF class (1: 32-bit, 2: 64-bit), byte order (1: little-endian) and
# machine of each router CPU.
ELF = {"x86_64": (2, 1, 62), "aarch64": (2, 1, 183), "armhf": (1, 1, 40),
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


class Release(unittest.TestCase):

  def checkout(self, built, router_build=True):
    """A scratch checkout with kelod built for BUILT, committed at
    COMMIT_TIME; with the stand-in router-build.sh if ROUTER_BUILD."""
    root = tempfile.mkdtemp(prefix="kelod-release-")
    self.addCleanup(shutil.rmtree, root)
    os.makedirs(os.path.join(root, "scripts"))
    os.makedirs(os.path.join(root, "packaging/openwrt"))
    os.makedirs(os.path.join(root, "stand-ins"))
    for script in ("release.sh", "router-lib.sh"):
      shutil.copy2(os.path.join(SOURCE_DIR, "scripts", script),
                   os.path.join(root, "scripts"))
    shutil.copy2(os.path.join(SOURCE_DIR, "packaging/openwrt/kelod.init"),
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
      path = os.path.join(root, "scripts", "router-build.sh")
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

  def release(self, root, *arches, env=None):
    base = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    return subprocess.run([os.path.join(root, "scripts/release.sh")] +
                          list(arches), cwd=root, env={**base, **(env or {})},
                          capture_output=True, text=True, timeout=60)

  def dist(self, root):
    d = os.path.join(root, "dist")
    return sorted(os.listdir(d)) if os.path.isdir(d) else []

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

  def test_archives_for_what_was_built_or_named(self):
    cases = [
        # (built, arguments, router-build.sh there, archives, builds asked)
        (ARCHES, [], True, ARCHES, []),
        (["x86_64", "mipsel"], [], True, ["x86_64", "mipsel"], []),
        (["x86_64", "mipsel"], ["mipsel"], True, ["mipsel"], []),
        ([], [], True, ARCHES, [" ".join(ARCHES)]),
        (["x86_64"], ["aarch64", "x86_64", "armhf"], True,
         ["aarch64", "x86_64", "armhf"], ["aarch64 armhf"]),
    ]
    for built, args, stub, want, calls in cases:
      with self.subTest(built=built, args=args):
        root = self.checkout(built, stub)
        # Whatever an earlier release left in dist/ goes.
        os.makedirs(os.path.join(root, "dist"))
        for old in ("kelod-0.0.1-armhf.tar.gz", "SHA256SUMS"):
          open(os.path.join(root, "dist", old), "w").close()
        out = self.release(root, *args)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.build_calls(root), calls)
        names = ["kelod-%s-%s.tar.gz" % (VERSION, a) for a in want]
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

  def test_same_bytes_again_and_the_date_from_SOURCE_DATE_EPOCH(self):
    root = self.checkout(["armhf"])
    path = os.path.join(root, "dist", "kelod-%s-armhf.tar.gz" % VERSION)
    sums = []
    for _ in range(2):
      self.assertEqual(self.release(root).returncode, 0)
      with open(path, "rb") as f:
        sums.append(f.read())
    self.assertEqual(sums[0], sums[1])
    out = self.release(root, env={"SOURCE_DATE_EPOCH": "1700000000"})
    self.assertEqual(out.returncode, 0, out.stderr)
    self.check_archive(root, "armhf", 1700000000)

  def test_a_router_unpacks_it_with_busybox_tar(self):
    busybox = shutil.which("busybox")
    self.assertTrue(busybox, "busybox is not installed (scripts/deps.sh)")
    root = self.checkout(["mipsel"])
    self.assertEqual(self.release(root).returncode, 0)
    router = os.path.join(root, "router")
    sbin = os.path.join(router, "usr/sbin")
    os.makedirs(sbin)
    os.chmod(sbin, 0o700)
    archive = os.path.join(root, "dist", "kelod-%s-mipsel.tar.gz" % VERSION)
    out = subprocess.run([busybox, "tar", "-xzf", archive, "-C", router],
                         capture_output=True, text=True)
    self.assertEqual(out.returncode, 0, out.stderr)
    for path in ("usr/sbin/kelod", "etc/init.d/kelod"):
      st = os.stat(os.path.join(router, path))
      self.assertEqual(st.st_mode & 0o7777, 0o755, path)
    # No directory entries: /usr/sbin keeps its own mode.
    self.assertEqual(os.stat(sbin).st_mode & 0o7777, 0o700)

  def test_refuses_what_it_cannot_release(self):
    wrong_cpu = lambda root: shutil.copy(
        os.path.join(root, "stand-ins", "x86_64"),
        os.path.join(root, "build", "router-aarch64", "kelod"))
    cases = [
        # (built, router-build.sh there, arguments, change, message)
        (["x86_64"], False, ["armhf"], None,
         "no build/router-<arch>/kelod for armhf, and no "
         "scripts/router-build.sh"),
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
  unittest.main(verbosity=2)
