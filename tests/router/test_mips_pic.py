"""musl's hand-written PIC functions in the mipsel router build, whose
other code is position-dependent without abicalls (router/toolchain.sh,
tc_mips_pic_asm): tests/router/mips_pic_check.c, built with the cached
mipsel toolchain, under qemu with each CPU model of router_qemu_cpus mipsel;
and the same check linked with musl's pipe assembled as the rest (not
marked as PIC), which must fail. Skipped when the mipsel toolchain has not
been built on this machine or qemu is missing."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(SOURCE, "tests", "router", "mips_pic_check.c")


def router(expr):
    """The value of a router/lib.sh expression, e.g. a function call."""
    out = subprocess.run(["bash", "-c", "source router/lib.sh && " + expr],
                         cwd=SOURCE, capture_output=True, text=True, check=True)
    return out.stdout.strip()


class MipsPic(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cached = subprocess.run(
            [os.path.join(SOURCE, "router", "toolchain-cached.sh"), "mipsel"],
            capture_output=True)
        if cached.returncode != 0:
            raise unittest.SkipTest("no mipsel router toolchain (router/build.sh mipsel)")
        cls.qemu = shutil.which(router("router_qemu mipsel"))
        if not cls.qemu:
            raise unittest.SkipTest("no qemu-mipsel-static")
        cls.cc = os.path.join(router("router_toolchain_dir mipsel"), "bin",
                              router("router_llvm_target mipsel") + "-cc")
        cls.cpus = router("router_qemu_cpus mipsel").split()
        cls.dir = tempfile.mkdtemp()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def build(self, name, extra=()):
        out = os.path.join(self.dir, name)
        subprocess.run([self.cc, "-O2", "-static", "-o", out, CHECK] + list(extra),
                       check=True)
        return out

    def run_on(self, cpu, binary):
        return subprocess.run([self.qemu, "-cpu", cpu, binary], capture_output=True,
                              text=True, timeout=60)

    def test_pic_functions_on_every_cpu(self):
        binary = self.build("check")
        for cpu in self.cpus:
            with self.subTest(cpu):
                res = self.run_on(cpu, binary)
                self.assertEqual((res.returncode, res.stdout), (0, "ok\n"), res.stderr)

    def test_check_catches_pipe_without_its_stub(self):
        musl = router("router_source musl")
        pipe = os.path.join(self.dir, "pipe.o")
        subprocess.run([self.cc, "-c", "-o", pipe,
                        os.path.join(musl, "src", "unistd", "mips", "pipe.s")], check=True)
        binary = self.build("bare-pipe", [pipe])
        res = self.run_on(self.cpus[0], binary)
        self.assertNotEqual((res.returncode, res.stdout), (0, "ok\n"))


if __name__ == "__main__":
    # Exit status 77 when everything was skipped, so that CTest reports the
    # test as skipped rather than passed.
    result = unittest.main(exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped and result.testsRun <= len(result.skipped):
        sys.exit(77)
