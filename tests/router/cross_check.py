"""What the checks built with a cached router toolchain and run under
qemu-user share (tests/router/test_arm_sync.py, test_mips_pic.py): the
router scripts' values, a test case that finds the toolchain's compiler,
qemu and the CPU models or skips, and the exit status CTest reads."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def router(expr):
    """The value of a router/lib.sh expression, e.g. a function call."""
    out = subprocess.run(["bash", "-c", "source router/lib.sh && " + expr],
                         cwd=SOURCE, capture_output=True, text=True, check=True)
    return out.stdout.strip()


class ToolchainCase(unittest.TestCase):
    """Sets compiler (the toolchain's COMPILER: "cc" or "c++"), qemu, cpus
    (router_qemu_cpus ARCH) and a scratch dir; skips when ARCH's toolchain is
    not cached on this machine or qemu is missing. run_on runs a program
    under one CPU model."""
    ARCH = None
    COMPILER = "cc"
    TIMEOUT = 60

    @classmethod
    def setUpClass(cls):
        cached = subprocess.run(
            [os.path.join(SOURCE, "router", "toolchain-cached.sh"), cls.ARCH],
            capture_output=True)
        if cached.returncode != 0:
            raise unittest.SkipTest("no %s router toolchain (router/build.sh %s)"
                                    % (cls.ARCH, cls.ARCH))
        cls.qemu = shutil.which(router("router_qemu " + cls.ARCH))
        if not cls.qemu:
            raise unittest.SkipTest("no qemu for " + cls.ARCH)
        cls.compiler = os.path.join(
            router("router_toolchain_dir " + cls.ARCH), "bin",
            router("router_llvm_target " + cls.ARCH) + "-" + cls.COMPILER)
        cls.cpus = router("router_qemu_cpus " + cls.ARCH).split()
        cls.dir = tempfile.mkdtemp()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def run_on(self, cpu, binary):
        return subprocess.run([self.qemu, "-cpu", cpu, binary], capture_output=True,
                              text=True, timeout=self.TIMEOUT)


def main():
    """unittest's main, with exit status 77 when everything was skipped, so
    that CTest reports the test as skipped rather than passed."""
    result = unittest.main(exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped and result.testsRun <= len(result.skipped):
        sys.exit(77)
