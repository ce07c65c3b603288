#!/usr/bin/env python3
"""link-map-parts.py MAP: sums the sizes of the input sections in an lld
link map by the library they came from (kelod's own code, libcurl, mbedTLS,
libmicrohttpd, libc++ with libc++abi, libunwind, musl, compiler-rt) and
prints the parts, largest first. Sections that take no room in the file
(.bss, .tbss), what stripping removes (symbols, debug sections) and the
MIPS procedure descriptors the build removes (.pdr) are left out."""

import re
import sys
from collections import Counter

PARTS = [
    (r"libkelodlib\.a|CMakeFiles/kelod\.dir/", "kelod"),
    (r"libcurl\.a", "libcurl"),
    (r"libmbed(tls|x509|crypto)\.a", "mbedTLS"),
    (r"libmicrohttpd\.a", "libmicrohttpd"),
    # libc++abi and libunwind are merged into libc++.a.
    (r"libc\+\+(abi)?\.a|libunwind\.a", "libc++, libc++abi and libunwind"),
    (r"libc\.a|crt[1in]\.o|rcrt1\.o|Scrt1\.o", "musl"),
    (r"clang_rt", "compiler-rt"),
]
# .pdr: the MIPS procedure descriptors, which the build removes.
SKIP = re.compile(r"^\.(bss|tbss|sbss)|debug|^\.comment|^\.symtab|^\.strtab|^\.shstrtab|^\.pdr")
LINE = re.compile(r"^\s*[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+\d+\s{9}(\S.*):\((.*)\)$")


def part(path, section):
    if path == "<internal>":
        # What the linker makes of every part's pieces: merged strings and
        # constants, the index of the unwind tables, the GOT.
        if section.startswith(".rodata"):
            return "strings and constants merged by the linker (every part)"
        if section.startswith(".eh_frame_hdr"):
            return "the unwind tables' index"
    for pattern, name in PARTS:
        if re.search(pattern, path):
            return name
    return "other"


def main():
    sums = Counter()
    with open(sys.argv[1]) as f:
        for line in f:
            m = LINE.match(line.rstrip("\n"))
            if not m:
                continue
            size, path, section = int(m.group(1), 16), m.group(2), m.group(3)
            if size and not SKIP.search(section):
                sums[part(path, section)] += size
    for name, size in sums.most_common():
        print("%9d  %s" % (size, name))
    print("%9d  in all" % sum(sums.values()))


if __name__ == "__main__":
    main()
