"""musl's hand-written PIC functions in the mipsel router build, whose
other code is position-dependent without abicalls (router/toolchain.sh,
tc_mips_pic_asm): tests/router/mips_pic_check.c, built with the cached
mipsel toolchain, under qemu with each CPU model of router_qemu_cpus mipsel;
and the same check linked with musl's pipe assembled as the rest (not
marked as PIC), which must fail. Skipped when the mipsel toolchain has not
been built on this machine or qemu is missing."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cross_check import SOURCE, ToolchainCase, main, router  # noqa: E402

CHECK = os.path.join(SOURCE, "tests", "router", "mips_pic_check.c")


class MipsPic(ToolchainCase):
    ARCH = "mipsel"

    def build(self, name, extra=()):
        out = os.path.join(self.dir, name)
        subprocess.run([self.compiler, "-O2", "-static", "-o", out, CHECK] + list(extra),
                       check=True)
        return out

    def test_pic_functions_on_every_cpu(self):
        binary = self.build("check")
        for cpu in self.cpus:
            with self.subTest(cpu):
                res = self.run_on(cpu, binary)
                self.assertEqual((res.returncode, res.stdout), (0, "ok\n"), res.stderr)

    def test_check_catches_pipe_without_its_stub(self):
        musl = router("router_source musl")
        pipe = os.path.join(self.dir, "pipe.o")
        subprocess.run([self.compiler, "-c", "-o", pipe,
                        os.path.join(musl, "src", "unistd", "mips", "pipe.s")], check=True)
        binary = self.build("bare-pipe", [pipe])
        res = self.run_on(self.cpus[0], binary)
        self.assertNotEqual((res.returncode, res.stdout), (0, "ok\n"))


if __name__ == "__main__":
    main()
