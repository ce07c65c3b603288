"""Where router/openwrt-tools.sh finds the OpenWrt tools' sources, in a
scratch checkout whose build script is a stand-in (it installs empty
programs and a stamp per tarball) and whose pins name local git
repositories:
  - the folder KELOD_THIRD_PARTY names, else ../shared/third_party beside
    the checkout, each without fetching anything;
  - else the pinned commits, fetched once and checked against their
    checksums, then built;
  - a wrong checksum or a commit that cannot be fetched stops it before any
    build, and it says what is missing.
Runs as root (the build installs Debian packages when they are missing)."""

import hashlib
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Stands in for the real build: a stamp per tarball beside it, the two
# programs openwrt-tools.sh looks for, and a record of the tarballs' roots.
STUB_BUILD = r"""#!/bin/sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1/.tp-stamps" "$1/bin" "$1/sbin"
for t in "$here"/*.tar.gz; do
  touch "$1/.tp-stamps/$(basename "$t" .tar.gz)"
  echo "$(basename "$t"): $(tar -xzOf "$t" --wildcards '*/VERSION')" >>"$1/built-from"
done
touch "$1/bin/apk" "$1/sbin/procd"
chmod 755 "$1/bin/apk" "$1/sbin/procd"
"""

MISSING = "the OpenWrt tools' sources are missing"


def git(*args, cwd=None):
  env = {**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t",
         "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@t",
         "GIT_AUTHOR_DATE": "@1767225600", "GIT_COMMITTER_DATE": "@1767225600"}
  return subprocess.run(["git"] + list(args), cwd=cwd, env=env, check=True,
                        capture_output=True).stdout


class OpenwrtToolsSources(unittest.TestCase):

  def setUp(self):
    self.tmp = tempfile.mkdtemp(prefix="kelod-owt-")
    self.addCleanup(shutil.rmtree, self.tmp)
    self.co = os.path.join(self.tmp, "co")
    os.makedirs(os.path.join(self.co, "router"))
    for f in ("openwrt-tools.sh", "lib.sh", "toolchain.sh"):
      shutil.copy2(os.path.join(SOURCE, "router", f),
                   os.path.join(self.co, "router", f))
    self.write(os.path.join(self.co, "router/openwrt-tools-build.sh"),
               STUB_BUILD, 0o755)
    self.cache = os.path.join(self.tmp, "cache")
    # Two upstream repositories, each with one commit.
    self.pins = []
    for name in ("libfoo", "bar"):
      repo = os.path.join(self.tmp, "upstream", name)
      os.makedirs(repo)
      git("init", "-q", cwd=repo)
      self.write(os.path.join(repo, "VERSION"), name + " upstream\n")
      git("add", "-A", cwd=repo)
      git("commit", "-qm", "x", cwd=repo)
      commit = git("rev-parse", "HEAD", cwd=repo).decode().strip()
      tree = git("archive", "--prefix=%s/" % name, commit, cwd=repo)
      self.pins.append([name, "file://" + repo, commit,
                        hashlib.sha256(tree).hexdigest()])

  def write(self, path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
      f.write(text)
    os.chmod(path, mode)

  def write_pins(self, pins):
    self.write(os.path.join(self.co, "router/openwrt-tools.pins"),
               "# NAME REPOSITORY COMMIT SHA256\n" +
               "".join(" ".join(p) + "\n" for p in pins))

  def folder(self, path, label):
    """A sources folder at PATH: one tarball whose VERSION says LABEL."""
    src = os.path.join(self.tmp, "tree-" + label, "libfoo")
    self.write(os.path.join(src, "VERSION"), label + "\n")
    os.makedirs(path, exist_ok=True)
    with tarfile.open(os.path.join(path, "libfoo-0000000.tar.gz"), "w:gz") as t:
      t.add(src, arcname="libfoo")
    self.write(os.path.join(path, "build.sh"), STUB_BUILD, 0o755)

  def run_tools(self, *args, env=None):
    return subprocess.run(
        [os.path.join(self.co, "router/openwrt-tools.sh")] + list(args),
        env={**{k: v for k, v in os.environ.items()
                if k != "KELOD_THIRD_PARTY"},
             "KELOD_OPENWRT_CACHE": self.cache, **(env or {})},
        capture_output=True, text=True, timeout=120)

  def built_from(self, out):
    with open(os.path.join(out.stdout.strip(), "built-from")) as f:
      return sorted(f.read().splitlines())

  def test_where_the_sources_come_from(self):
    unreachable = [["libfoo", "file:///nonexistent/libfoo", "0" * 40,
                    "0" * 64]]
    cases = [
        # (name, set up, pins, environment, built from)
        ("KELOD_THIRD_PARTY",
         lambda: self.folder(os.path.join(self.tmp, "elsewhere"), "named"),
         unreachable, {"KELOD_THIRD_PARTY": os.path.join(self.tmp, "elsewhere")},
         ["libfoo-0000000.tar.gz: named"]),
        ("beside the checkout",
         lambda: self.folder(os.path.join(self.tmp, "shared/third_party"),
                             "beside"),
         unreachable, {}, ["libfoo-0000000.tar.gz: beside"]),
        ("fetched by the pins", lambda: None, None, {},
         ["bar-%s.tar.gz: bar upstream" % self.pins[1][2][:7],
          "libfoo-%s.tar.gz: libfoo upstream" % self.pins[0][2][:7]]),
    ]
    for name, setup, pins, env, want in cases:
      with self.subTest(name):
        shutil.rmtree(self.cache, ignore_errors=True)
        shutil.rmtree(os.path.join(self.tmp, "shared"), ignore_errors=True)
        setup()
        self.write_pins(pins or self.pins)
        self.assertNotEqual(self.run_tools("--print", env=env).returncode, 0)
        out = self.run_tools(env=env)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.built_from(out), want)
        printed = self.run_tools("--print", env=env)
        self.assertEqual(printed.stdout, out.stdout)
    # Fetched once: a second run needs no repository.
    self.write_pins(self.pins)
    for p in self.pins:
      shutil.rmtree(p[1][len("file://"):])
    again = self.run_tools()
    self.assertEqual(again.returncode, 0, again.stderr)

  def test_no_build_from_what_does_not_check_out(self):
    wrong_sum = lambda: [self.pins[0], self.pins[1][:3] + ["f" * 64]]
    no_commit = lambda: [self.pins[0][:2] + ["1" * 40] + self.pins[0][3:]]
    cases = [
        # (name, pins, message)
        ("a tree other than the pinned one", wrong_sum,
         "bar %s from %s is not the pinned tree" % (self.pins[1][2],
                                                    self.pins[1][1])),
        ("a commit the repository lacks", no_commit,
         "cannot fetch libfoo %s from %s" % ("1" * 40, self.pins[0][1])),
        ("no repository", lambda: [["libfoo", "file:///nonexistent/libfoo",
                                    "0" * 40, "0" * 64]],
         "cannot fetch libfoo"),
    ]
    for name, pins, message in cases:
      with self.subTest(name):
        shutil.rmtree(self.cache, ignore_errors=True)
        self.write_pins(pins())
        out = self.run_tools()
        self.assertNotEqual(out.returncode, 0)
        self.assertIn(MISSING, out.stderr)
        self.assertIn("no ../shared/third_party beside the checkout, "
                      "no KELOD_THIRD_PARTY", out.stderr)
        self.assertIn(message, out.stderr)
        # Nothing fetched is kept, nothing built.
        self.assertEqual([n for n in os.listdir(self.cache)
                          if not n.startswith(".")], [])


if __name__ == "__main__":
  if os.geteuid() != 0:
    print("skipped: needs root", file=sys.stderr)
    sys.exit(77)
  unittest.main(verbosity=2)
