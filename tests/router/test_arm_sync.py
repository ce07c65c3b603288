"""The atomic operations of the ARM router build on every ARM CPU model it
serves: tests/router/arm_sync_check.cc, built with the cached ARM router
toolchain (router/toolchain.sh), under qemu with each model of
router_qemu_cpus arm (the ARM926 of ARMv5 routers among them, whose every
atomic operation goes through the toolchain's own __sync_* functions).
Skipped when the ARM toolchain has not been built on this machine or qemu
is missing."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cross_check import SOURCE, ToolchainCase, main  # noqa: E402

CHECK = os.path.join(SOURCE, "tests", "router", "arm_sync_check.cc")

# An add that reads and writes in two steps, as both library calls of a
# 32-bit add (clang calls __atomic_fetch_add_4 for std::atomic and
# __sync_fetch_and_add_4 for the __sync builtin on ARMv5): linked ahead of
# the runtime's, it must make the threaded counters come out wrong. It
# yields between the two steps, so that another thread runs there however
# the host schedules them (a busy host may otherwise run each thread's
# whole loop in one go, and nothing is lost).
RACY_ADD = """
#include <sched.h>
extern "C" {
static unsigned racy(volatile unsigned *p, unsigned v) {
  unsigned old = *p;
  sched_yield();
  *p = old + v;
  return old;
}
unsigned racySync(volatile unsigned *p, unsigned v) __asm__("__sync_fetch_and_add_4");
unsigned racySync(volatile unsigned *p, unsigned v) { return racy(p, v); }
unsigned racyAtomic(volatile unsigned *p, unsigned v, int) __asm__("__atomic_fetch_add_4");
unsigned racyAtomic(volatile unsigned *p, unsigned v, int) { return racy(p, v); }
}
"""


class ArmSync(ToolchainCase):
    ARCH = "arm"
    COMPILER = "c++"
    TIMEOUT = 120

    def build(self, name, extra=()):
        out = os.path.join(self.dir, name)
        subprocess.run([self.compiler, "-std=c++20", "-O2", "-static",
                        "-Wno-sync-fetch-and-nand-semantics-changed", "-o", out, CHECK]
                       + list(extra), check=True)
        return out

    def test_every_operation_on_every_cpu(self):
        binary = self.build("check")
        self.assertIn("arm926", self.cpus)
        for cpu in self.cpus:
            with self.subTest(cpu):
                res = self.run_on(cpu, binary)
                self.assertEqual((res.returncode, res.stdout), (0, "ok\n"), res.stderr)

    def test_check_catches_a_racy_add(self):
        racy = os.path.join(self.dir, "racy.cc")
        with open(racy, "w") as f:
            f.write(RACY_ADD)
        binary = self.build("racy", [racy, "-Wl,--allow-multiple-definition"])
        res = self.run_on(self.cpus[-1], binary)
        self.assertNotEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertIn("FAIL threads: word counter", res.stdout)


if __name__ == "__main__":
    main()
