#!/usr/bin/env python3
"""cmake --install --prefix /usr into a scratch DESTDIR lays out a router's
files: the daemon in usr/sbin and its init script in etc/init.d.

Usage: test_install.py CMAKE BUILD_DIR SOURCE_DIR
"""
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CMAKE = BUILD_DIR = SOURCE_DIR = None


class Install(unittest.TestCase):

  def test_router_layout(self):
    dest = tempfile.mkdtemp(prefix="kelod-destdir-")
    self.addCleanup(shutil.rmtree, dest)
    out = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", "/usr"],
                         env={**os.environ, "DESTDIR": dest},
                         capture_output=True, text=True, timeout=60)
    self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
    self.assertNotIn("Warning", out.stderr)

    installed = []
    for root, _, files in os.walk(dest):
      installed += [os.path.relpath(os.path.join(root, f), dest) for f in files]
    self.assertEqual(sorted(installed), ["etc/init.d/kelod", "usr/sbin/kelod"])
    for path in installed:
      mode = os.stat(os.path.join(dest, path)).st_mode
      self.assertEqual(mode & 0o111, 0o111, f"{path} mode {oct(mode)}")
    self.assertTrue(filecmp.cmp(
        os.path.join(dest, "etc/init.d/kelod"),
        os.path.join(SOURCE_DIR, "packaging/openwrt/kelod.init"),
        shallow=False))
    with open(os.path.join(dest, "usr/sbin/kelod"), "rb") as f:
      self.assertEqual(f.read(4), b"\x7fELF")


if __name__ == "__main__":
  CMAKE, BUILD_DIR, SOURCE_DIR = sys.argv[1:4]
  del sys.argv[1:4]
  unittest.main(verbosity=2)
