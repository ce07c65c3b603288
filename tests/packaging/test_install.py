#!/usr/bin/env python3
"""cmake --install --prefix /usr into a scratch DESTDIR lays out a router's
files: the daemon in usr/sbin, its init script in etc/init.d and its UCI
settings in etc/config.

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
    self.assertEqual(sorted(installed), ["etc/config/kelod",
                                         "etc/init.d/kelod", "usr/sbin/kelod"])
    for path in installed:
      mode = os.stat(os.path.join(dest, path)).st_mode
      executable = not path.startswith("etc/config/")
      self.assertEqual(mode & 0o111 == 0o111, executable,
                       f"{path} mode {oct(mode)}")
    for path, source in (("etc/init.d/kelod", "kelod.init"),
                         ("etc/config/kelod", "kelod.config")):
      self.assertTrue(filecmp.cmp(
          os.path.join(dest, path),
          os.path.join(SOURCE_DIR, "packaging/openwrt", source),
          shallow=False), path)
    with open(os.path.join(dest, "usr/sbin/kelod"), "rb") as f:
      self.assertEqual(f.read(4), b"\x7fELF")


if __name__ == "__main__":
  CMAKE, BUILD_DIR, SOURCE_DIR = sys.argv[1:4]
  del sys.argv[1:4]
  unittest.main(verbosity=2)
