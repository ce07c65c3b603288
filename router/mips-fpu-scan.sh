#!/usr/bin/env bash
# mips-fpu-scan.sh FILE...: fails when a MIPS executable or object holds a
# floating-point-unit (coprocessor 1) instruction, and lists each one found.
#
# OpenWrt's MIPS targets are soft-float and its kernels have no FPU
# emulator: on a CPU without an FPU (the MT7628's 24KEc, the MT7621's
# 1004Kc) the first such instruction ends the program with "Illegal
# instruction". The scan disassembles every executable section with
# llvm-objdump and looks for the coprocessor-1 loads, stores and moves
# (lwc1, swc1, ldc1, sdc1, their indexed forms, mtc1, mfc1, mthc1, mfhc1,
# cfc1, ctc1), its branches (bc1t, bc1f ...) and every arithmetic,
# comparison and conversion on single, double or paired-single values
# (add.s, mul.d, c.eq.s, cvt.d.w, ...).
set -euo pipefail
objdump=${OBJDUMP:-}
if [[ -z $objdump ]]; then
  for c in llvm-objdump llvm-objdump-14; do
    command -v "$c" >/dev/null && { objdump=$c; break; }
  done
  [[ -n $objdump ]] || objdump=/usr/lib/llvm-14/bin/llvm-objdump
fi
(($#)) || { echo "usage: ${0##*/} FILE..." >&2; exit 2; }

status=0
for f in "$@"; do
  [[ -f $f ]] || { echo "${0##*/}: $f: no such file" >&2; status=2; continue; }
  # An ELF file ("\x7fELF") whose e_machine (2 bytes at 18) is EM_MIPS (8),
  # in either byte order.
  magic=$(od -An -tx1 -N4 "$f" | tr -d ' \n')
  machine=$(od -An -tu1 -j18 -N2 "$f" | tr -s ' ' | sed 's/^ //; s/ $//')
  [[ $magic == 7f454c46 && ($machine == "8 0" || $machine == "0 8") ]] ||
    { echo "${0##*/}: $f: not a MIPS ELF file" >&2; status=2; continue; }
  # Lines of a disassembly: "  4001a0:  lwc1 $f0, 8($sp)"; the mnemonic is
  # the first word after the address.
  found=$("$objdump" -d --no-show-raw-insn "$f" | awk '
    /^ *[0-9a-f]+:/ {
      line = $0
      sub(/^ *[0-9a-f]+:[ \t]*/, "", line)
      split(line, w, /[ \t]+/)
      m = w[1]
      if (m ~ /^[ls][wdu]x?c1$/ || m ~ /^m[ft]h?c1$/ || m ~ /^[cm][ft]c1$/ ||
          m ~ /^[ct]fc1$/ || m ~ /^bc1/ || m ~ /\.(s|d|ps)$/ ||
          m ~ /^cvt\./ || m ~ /^c\.[a-z]+\.(s|d|ps)$/ ||
          m ~ /^(trunc|round|ceil|floor)\.[wl]\./ || m ~ /^movf|^movt/)
        print "  " $0
    }')
  if [[ -n $found ]]; then
    echo "${0##*/}: $f holds $(wc -l <<<"$found") FPU instruction(s):" >&2
    head -n 20 <<<"$found" >&2
    status=1
  fi
done
exit "$status"
