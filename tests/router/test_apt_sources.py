"""The router build's private apt configuration (router/lib.sh) checks every
archive's signature as the machine's own apt does:
  - the deb-src entries made from the machine's entries keep their keys
    (signed-by, Signed-By, inline keys too) and lose the options that let
    an unsigned archive through (trusted=yes and the allow-* ones), in
    one-line and deb822 files alike;
  - against a local archive: one signed with the key its entry names gives
    its sources; an unsigned one, one marked trusted=yes on this machine,
    and one signed with another key are refused (skipped without gpg).
"""

import hashlib
import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIB = os.path.join(SOURCE, "router", "lib.sh")

SOURCES_INDEX = """Package: kelod-fixture
Binary: kelod-fixture
Version: 1.2-3
Maintainer: Nobody <nobody@example.com>
Architecture: any
Format: 3.0 (native)
Directory: pool/main/k/kelod-fixture
Files:
 d41d8cd98f00b204e9800998ecf8427e 0 kelod-fixture_1.2-3.dsc
Checksums-Sha256:
 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 0 kelod-fixture_1.2-3.dsc

"""


def lib(etc, cache, script):
  """Runs SCRIPT in bash with router/lib.sh sourced, its apt settings taken
  from ETC, its cache in CACHE."""
  return subprocess.run(
      ["bash", "-c", 'source "$0"; ROUTER_APT_ETC=$1; ' + script, LIB, etc],
      env={**os.environ, "KELOD_ROUTER_CACHE": cache},
      capture_output=True, text=True, timeout=120)


def write(path, text):
  os.makedirs(os.path.dirname(path), exist_ok=True)
  with open(path, "w") as f:
    f.write(text)


class Fixture(unittest.TestCase):

  def setUp(self):
    self.tmp = tempfile.mkdtemp(prefix="kelod-apt-")
    self.addCleanup(shutil.rmtree, self.tmp)
    self.etc = os.path.join(self.tmp, "etc")
    os.makedirs(os.path.join(self.etc, "sources.list.d"))


class SourceEntries(Fixture):

  def test_keys_kept_and_trust_options_dropped(self):
    cases = [
        # (name, files under etc/apt, lines of router_src_lines,
        #  output of router_src_stanzas)
        ("one-line entries",
         {"sources.list": textwrap.dedent("""\
             # a comment
             deb http://deb.example/debian bookworm main contrib # note
             deb [trusted=yes] http://deb.example/debian bookworm-updates main
             deb [ arch=amd64 signed-by=/k/a.gpg TRUSTED=yes allow-insecure=yes ] http://sec.example/ bookworm-security main
             deb [signed-by=/k/b.gpg] http://deb.example/debian bullseye main
             deb-src http://deb.example/debian bookworm main
             """),
          "sources.list.d/other.list":
              "deb [allow-weak=yes signed-by=/k/c.gpg] http://o.example bookworm main\n"},
         ["deb-src http://deb.example/debian bookworm main contrib",
          "deb-src http://deb.example/debian bookworm-updates main",
          "deb-src [arch=amd64 signed-by=/k/a.gpg] http://sec.example/ "
          "bookworm-security main",
          "deb-src [signed-by=/k/c.gpg] http://o.example "
          "bookworm main"],
         ""),
        ("deb822 stanzas",
         {"sources.list.d/debian.sources": textwrap.dedent("""\
             Types: deb
             # a mirror
             URIs: http://deb.example/debian
             Suites: bookworm bookworm-updates trixie
             Components: main
             Trusted: yes
             Signed-By: /k/debian.gpg

             Types: deb deb-src
             URIs: http://inline.example
             Suites: bookworm
             Components: main
             signed-by:
              -----BEGIN PGP PUBLIC KEY BLOCK-----
              .
              mDMEZ
              -----END PGP PUBLIC KEY BLOCK-----
             Allow-Insecure: yes

             Types: deb
             URIs: http://off.example
             Suites: bookworm
             Components: main
             Enabled: no

             Types: deb
             URIs: http://old.example
             Suites: bullseye
             Components: main

             Types: deb-src
             URIs: http://src.example
             Suites: bookworm
             Components: main
             """)},
         [],
         textwrap.dedent("""\
             Types: deb-src
             # a mirror
             URIs: http://deb.example/debian
             Suites: bookworm bookworm-updates
             Components: main
             Signed-By: /k/debian.gpg

             Types: deb-src
             URIs: http://inline.example
             Suites: bookworm
             Components: main
             signed-by:
              -----BEGIN PGP PUBLIC KEY BLOCK-----
              .
              mDMEZ
              -----END PGP PUBLIC KEY BLOCK-----

             """)),
    ]
    for name, files, lines, stanzas in cases:
      with self.subTest(name):
        self.setUp()
        for path, text in files.items():
          write(os.path.join(self.etc, path), text)
        out = lib(self.etc, self.tmp, "router_src_lines")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.splitlines(), lines)
        out = lib(self.etc, self.tmp, "router_src_stanzas")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, stanzas)

  def test_no_allow_unauthenticated(self):
    out = lib(self.etc, self.tmp, "router_apt_opts")
    self.assertNotIn("AllowUnauthenticated", out.stdout)
    self.assertIn("Dir::Etc::TrustedParts=%s/trusted.gpg.d" % self.etc,
                  out.stdout)


@unittest.skipUnless(shutil.which("gpg"), "no gpg (Debian's gnupg)")
class LocalArchive(Fixture):
  """A Debian-style archive of one source package in a directory, read
  through a file: URI."""

  def setUp(self):
    super().setUp()
    self.archive = os.path.join(self.tmp, "archive")
    dist = os.path.join(self.archive, "dists", "bookworm")
    write(os.path.join(dist, "main", "source", "Sources"), SOURCES_INDEX)
    index = SOURCES_INDEX.encode()
    write(os.path.join(dist, "Release"), textwrap.dedent("""\
        Origin: kelod test
        Suite: bookworm
        Codename: bookworm
        Date: Thu, 01 Jan 2026 00:00:00 UTC
        Components: main
        SHA256:
         %s %d main/source/Sources
        """) % (hashlib.sha256(index).hexdigest(), len(index)))
    self.gnupg = os.path.join(self.tmp, "gnupg")
    os.makedirs(self.gnupg, mode=0o700)
    self.keys = {n: self.make_key(n) for n in ("archive", "other")}

  def gpg(self, *args):
    return subprocess.run(["gpg", "--batch", "--quiet", "--homedir",
                           self.gnupg] + list(args), check=True,
                          capture_output=True)

  def make_key(self, name):
    """A signing key for NAME; returns its public key file."""
    uid = "%s <%s@kelod.test>" % (name, name)
    self.gpg("--passphrase", "", "--quick-gen-key", uid, "ed25519", "sign",
             "never")
    path = os.path.join(self.tmp, name + ".gpg")
    with open(path, "wb") as f:
      f.write(self.gpg("--export", uid).stdout)
    return path

  def sign(self, name):
    dist = os.path.join(self.archive, "dists", "bookworm")
    self.gpg("--local-user", "%s@kelod.test" % name, "--clearsign",
             "--output", os.path.join(dist, "InRelease"),
             os.path.join(dist, "Release"))

  def test_only_a_signature_by_the_named_key_gives_sources(self):
    cases = [
        # (name, signed by, the machine's entry, accepted)
        ("signed, its key named", "archive",
         "deb [signed-by={archive}] file:{dir} bookworm main", True),
        ("unsigned", None,
         "deb [signed-by={archive}] file:{dir} bookworm main", False),
        ("unsigned, trusted=yes on this machine", None,
         "deb [trusted=yes] file:{dir} bookworm main", False),
        ("signed by another key", "other",
         "deb [signed-by={archive}] file:{dir} bookworm main", False),
    ]
    for name, signer, entry, accepted in cases:
      with self.subTest(name):
        inrelease = os.path.join(self.archive, "dists/bookworm/InRelease")
        if os.path.exists(inrelease):
          os.remove(inrelease)
        if signer:
          self.sign(signer)
        write(os.path.join(self.etc, "sources.list"),
              entry.format(archive=self.keys["archive"], dir=self.archive)
              + "\n")
        cache = tempfile.mkdtemp(dir=self.tmp)
        out = lib(self.etc, cache, "router_src_versions kelod-fixture")
        if accepted:
          self.assertEqual(out.returncode, 0, out.stderr)
          self.assertEqual(out.stdout, "1.2-3\n")
        else:
          self.assertNotEqual(out.returncode, 0, out.stdout)
          self.assertIn("apt-get update of the deb-src lists failed",
                        out.stderr)
          self.assertNotIn("1.2-3", out.stdout)


if __name__ == "__main__":
  unittest.main(verbosity=2)
