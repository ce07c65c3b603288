"""router_binfmt_register of router/lib.sh puts the host's binfmt_misc back
when the script that called it ends: the entry it replaced (whatever its
flags, state, offset and magic), no entry where there was none, binfmt_misc
unmounted where it was not mounted; also when the script is stopped with
SIGTERM.

The test runs itself in a user and mount namespace of its own, where the
kernel gives it a binfmt_misc instance of its own (Linux 6.7 and later), so
the host's entries are never touched; skipped where that is not possible."""

import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIB = os.path.join(SOURCE, "router", "lib.sh")
INNER = "KELOD_BINFMT_TEST_INNER"

# The test's stand-in for Debian's registration of qemu-mipsel.
MIPSEL_MAGIC = (r"\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                r"\x02\x00\x08\x00")
MIPSEL_MASK = (r"\xff\xff\xff\xff\xff\xff\xff\x00\xfe\xff\xff\xff\xff\xff"
               r"\xff\xff\xfe\xff\xff\xff")


def register_line(interp, flags, magic=MIPSEL_MAGIC, mask=MIPSEL_MASK,
                  offset=""):
  return ":qemu-mipsel:M:%s:%s:%s:%s:%s" % (offset, magic, mask, interp,
                                            flags)


class BinfmtRestore(unittest.TestCase):

  def setUp(self):
    self.tmp = tempfile.mkdtemp(prefix="kelod-binfmt-")
    self.mnt = os.path.join(self.tmp, "binfmt_misc")
    self.conf = os.path.join(self.tmp, "binfmt.d")
    os.makedirs(self.mnt)
    os.makedirs(self.conf)
    # Interpreters: the F flag opens them at registration, so they exist.
    self.ours = os.path.join(self.tmp, "qemu-mipsel-static")
    self.hosts = os.path.join(self.tmp, "host qemu-mipsel")
    for path in (self.ours, self.hosts):
      with open(path, "w") as f:
        f.write("#!/bin/sh\n")
      os.chmod(path, 0o755)
    with open(os.path.join(self.conf, "qemu-mipsel.conf"), "w") as f:
      f.write(register_line(self.ours, "OC") + "\n")

  def tearDown(self):
    if os.path.ismount(self.mnt):
      self.write("status", "-1")  # every entry of this namespace goes
      subprocess.run(["umount", self.mnt], check=True)
    subprocess.run(["rm", "-rf", self.tmp], check=True)

  def write(self, name, text):
    with open(os.path.join(self.mnt, name), "w") as f:
      f.write(text)

  def entries(self):
    """{name: status text} of the instance, or None when not mounted."""
    if not os.path.ismount(self.mnt):
      return None
    out = {}
    for name in sorted(os.listdir(self.mnt)):
      if name not in ("register", "status"):
        with open(os.path.join(self.mnt, name)) as f:
          out[name] = f.read()
    return out

  def run_script(self, then=""):
    """A script that registers mipsel's qemu, prints the entry as it is
    then, and ends with THEN."""
    script = """
      set -euo pipefail
      source "$1"
      router_apt_install() { :; }
      ROUTER_BINFMT=$2 ROUTER_BINFMT_CONF=$3
      router_binfmt_register mipsel
      router_binfmt_register mipsel
      cat "$ROUTER_BINFMT/qemu-mipsel"
      %s
    """ % then
    return subprocess.run(["bash", "-c", script, "test", LIB, self.mnt,
                           self.conf], capture_output=True, text=True,
                          timeout=30)

  def test_host_state_comes_back(self):
    with_f = lambda: self.write("register", register_line(self.hosts, "OCF"))
    cases = [
        # (name, how the host had it, how the script ends)
        ("no entry", lambda: None, ""),
        ("an entry without F",
         lambda: self.write("register", register_line(self.hosts, "POC")), ""),
        ("a disabled entry with F, an offset, a ':' in its magic, no mask",
         lambda: (self.write("register", register_line(
             self.hosts, "F", magic=r"AB\x3aCD", mask="", offset="3")),
                  self.write("qemu-mipsel", "0")), ""),
        ("an entry by extension",
         lambda: self.write("register",
                            ":qemu-mipsel:E::mipsbin::%s:C" % self.hosts), ""),
        ("an enabled entry with F: left alone", with_f, ""),
        ("an entry without F, the script stopped by SIGTERM",
         lambda: self.write("register", register_line(self.hosts, "OC")),
         "(sleep 0.2; kill -TERM $$) & sleep 1"),
        ("an entry without F, the script failing",
         lambda: self.write("register", register_line(self.hosts, "")),
         "false"),
    ]
    for name, host, then in cases:
      with self.subTest(name):
        subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc",
                        self.mnt], check=True)
        try:
          self.write("status", "-1")
          host()
          before = self.entries()
          out = self.run_script(then)
          self.assertEqual(out.returncode != 0, bool(then), out.stderr)
          # While the script ran: its interpreter, with F, enabled; unless
          # the host's already had F.
          if name.endswith("left alone"):
            self.assertEqual(out.stdout, before["qemu-mipsel"])
          else:
            self.assertIn("interpreter %s\n" % self.ours, out.stdout)
            self.assertRegex(out.stdout, r"^enabled\n(.*\n)*flags: [A-Z]*F")
          self.assertEqual(self.entries(), before)
        finally:
          self.write("status", "-1")
          subprocess.run(["umount", self.mnt], check=True)

  def test_unmounted_binfmt_misc_is_unmounted_again(self):
    out = self.run_script()
    self.assertEqual(out.returncode, 0, out.stderr)
    self.assertIn("interpreter %s\n" % self.ours, out.stdout)
    self.assertFalse(os.path.ismount(self.mnt))


def main():
  if os.environ.get(INNER) != "1":
    # Into namespaces of our own, where binfmt_misc can be mounted afresh.
    probe = subprocess.run(
        ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
         "d=$(mktemp -d) && mount -t binfmt_misc binfmt_misc $d "
         "&& umount $d; r=$?; rmdir $d; exit $r"], capture_output=True)
    if probe.returncode != 0:
      print("skipped: no binfmt_misc of a user namespace's own here",
            file=sys.stderr)
      sys.exit(77)
    os.execvpe("unshare", ["unshare", "--user", "--map-root-user", "--mount",
                           sys.executable] + sys.argv,
               {**os.environ, INNER: "1"})
  unittest.main(verbosity=2)


if __name__ == "__main__":
  main()
