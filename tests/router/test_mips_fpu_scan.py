"""The FPU-instruction scan of MIPS binaries (router/mips-fpu-scan.sh):
it finds each kind of coprocessor-1 instruction in a small object, passes
the same code built for soft float, and passes every MIPS binary the router
build made (build/router-mipsel: kelod and the root's busybox) when there
is one."""

import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCAN = os.path.join(SOURCE, "router", "mips-fpu-scan.sh")
CLANG = "clang-14"

# One function per kind of FPU use: arithmetic, a comparison, a conversion,
# and a move between register files.
C_SOURCE = {
    "arith": "float f(float a, float b) { return a * b + 1.0f; }\n",
    "double": "double f(double a, double b) { return a / b; }\n",
    "compare": "int f(double a, double b) { return a < b; }\n",
    "convert": "double f(int a) { return a; }\n",
    "move": "int f(float a) { union { float f; int i; } u = {a}; return u.i + (int)a; }\n",
}
ASM_SOURCE = {
    # Loads, stores and control moves that C does not always produce.
    "lwc1": "lwc1 $f0, 0($a0)\n",
    "sdc1": "sdc1 $f2, 8($a0)\n",
    "ctc1": "ctc1 $a0, $31\n",
    "cfc1": "cfc1 $a0, $31\n",
}


def scan(path):
    return subprocess.run([SCAN, path], capture_output=True, text=True)


class MipsFpuScan(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def compile(self, name, text, suffix, flags):
        src = os.path.join(self.dir, name + suffix)
        obj = os.path.join(self.dir, name + "-" + "-".join(f.strip("-") for f in flags) + ".o")
        with open(src, "w") as f:
            f.write(text)
        subprocess.run([CLANG, "--target=mipsel-linux-musl", "-march=mips32", "-O2",
                        "-c", src, "-o", obj] + flags, check=True)
        return obj

    def test_finds_fpu_instructions_and_passes_soft_float(self):
        for name, text in C_SOURCE.items():
            with self.subTest(name):
                hard = scan(self.compile(name, text, ".c", ["-mhard-float"]))
                self.assertEqual(hard.returncode, 1, hard.stderr)
                self.assertIn("FPU instruction", hard.stderr)
                soft = scan(self.compile(name, text, ".c", ["-msoft-float"]))
                self.assertEqual(soft.returncode, 0, soft.stderr)
        for name, text in ASM_SOURCE.items():
            with self.subTest(name):
                res = scan(self.compile(name, ".set hardfloat\n" + text, ".s",
                                        ["-mhard-float"]))
                self.assertEqual(res.returncode, 1, res.stderr)
                self.assertIn(name, res.stderr)

    def test_refuses_what_it_cannot_scan(self):
        res = scan(sys.executable)
        self.assertEqual(res.returncode, 2)
        self.assertIn("not a MIPS ELF file", res.stderr)

    def test_router_build_has_none(self):
        out = os.path.join(SOURCE, "build", "router-mipsel")
        binaries = [p for p in (os.path.join(out, "kelod"),
                                os.path.join(out, "root", "bin", "busybox"))
                    if os.path.isfile(p)]
        if not binaries:
            self.skipTest("no mipsel router build (router/root.sh mipsel)")
        for path in binaries:
            with self.subTest(path):
                res = scan(path)
                self.assertEqual(res.returncode, 0, res.stderr)


if __name__ == "__main__":
    unittest.main()
