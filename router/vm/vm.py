#!/usr/bin/env python3
"""An emulated router, booted from router/vm/image.sh's files and driven
through its serial console.

    vm.py shell ARCH [--flash FILE] [--fresh] [--usb DIR] [--port N]

boots ARCH's router and leaves you at its shell (Ctrl-A X ends the emulator;
`poweroff` in the router powers it off). The flash (default
build/router-<arch>/vm/flash.img) keeps its content from one run to the
next; --fresh starts from an empty one. --usb DIR puts DIR's files on the
router's "USB stick" (unpacked in /tmp/usb at boot); the status page's port
7615 answers on 127.0.0.1:N of this machine (default 7615).

As a module: Router boots one, with Router.sh() running a command in its
shell, and Router.poweroff() ending it within a time limit; the emulator is
always stopped by its own pid.

The boards (BOARDS): mipsel is qemu's MIPS Malta with a 24Kc (MIPS32r2, no
FPU), three IDE disks (the firmware, the flash, the USB stick) and a pcnet
network card; armv7 (a Cortex-A7) and aarch64 (a Cortex-A53) are qemu's
"virt" board with the same three disks and a network card on virtio-mmio,
each disk named by its serial. Those two and the Malta can have a second
network card, the LAN port, on a tap device of this machine (the tests'
LAN). Every router has 64 MiB of RAM, -icount
shift=1 with the clock following it (a fixed virtual CPU of about 500
BogoMIPS on the Malta, so timings are repeatable and about a router's), and
user-mode networking with restrict=on: the router reaches nothing but the
forwards given, and only 127.0.0.1 reaches the router.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tarfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))

# What an ARCH's router is made of in qemu: the emulator and its board.
BOARDS = {
    "mipsel": {
        "qemu": "qemu-system-mipsel",
        "machine": ["-M", "malta", "-cpu", "24Kc", "-vga", "none"],
        "console": "ttyS0",
        "disks": "ide",
        "nic": "pcnet,romfile=,addr=0x14",
        # In PCI slot 3 (0x13), with an interrupt of its own. At 0x15,
        # past the board's four slots, it shared the WAN card's, and both
        # cards' transmit queues stalled now and then ("transmit timed
        # out, resetting"), the agent's with them.
        "lan_nic": "e1000,romfile=,addr=0x13",
        "build": "mipsel",
        "uname": "mips",
        # The CPU has no FPU; the kernel emulates one and counts its work
        # in debugfs (mips/fpuemustats).
        "fpu_emulator": True,
    },
    "armv6": {
        "qemu": "qemu-system-arm",
        # The first Pis' BCM2835 with its ARM1176: the board has 512 MiB of
        # RAM whatever -m says, so the kernel is told to use 64 MiB (see
        # ram_limit).
        "machine": ["-M", "raspi0"],
        "ram": "limit",
        "dtb": True,
        # Its kernel can neither reset nor power off the board here (the PM
        # block is switched off: router/vm/image.sh), and it has no clock
        # that keeps time (see Router).
        "no_reset": True,
        "console": "ttyAMA0",
        "disks": "usb",
        "nic": "usb-net",
        "build": "arm",
        "uname": "armv6l",
    },
    "armv7": {
        "qemu": "qemu-system-arm",
        # highmem=off: the kernel is not LPAE, so every device stays below
        # 4 GiB.
        "machine": ["-M", "virt,highmem=off", "-cpu", "cortex-a7"],
        "console": "ttyAMA0",
        "disks": "virtio",
        "nic": "virtio-net-device",
        "lan_nic": "virtio-net-device",
        "build": "arm",
        "uname": "armv7l",
    },
    # The Cortex-A9 without VFP and NEON of a router such as Broadcom's
    # Northstar, on qemu's Versatile Express board with its Cortex-A9 tile
    # and its device tree (to which qemu adds four virtio-mmio devices: the
    # three disks and the WAN card, so no LAN port). Its sound chip gets
    # no sound.
    "armv7-novfp": {
        "qemu": "qemu-system-arm",
        "machine": ["-M", "vexpress-a9", "-cpu", "cortex-a9,vfp=off,neon=off",
                    "-audiodev", "none,id=nosound"],
        "dtb": True,
        "console": "ttyAMA0",
        "disks": "virtio",
        "nic": "virtio-net-device",
        "build": "arm",
        "uname": "armv7l",
        # Its CPU lists neither VFP nor NEON (router/vm/test_vm.py checks).
        "no_vfp": True,
    },
    "aarch64": {
        "qemu": "qemu-system-aarch64",
        "machine": ["-M", "virt", "-cpu", "cortex-a53"],
        "console": "ttyAMA0",
        "disks": "virtio",
        "nic": "virtio-net-device",
        "lan_nic": "virtio-net-device",
        "build": "aarch64",
        "uname": "aarch64",
        # apk is in its firmware (router/vm/userland.sh: APK_ARCHES).
        "apk": True,
    },
}
RAM_MIB = 64
# The address at which the vendor's names resolve in the router
# (router/vm/files/etc/hosts).
VENDOR_ADDRESS = "10.0.2.100"
# The LAN port's link-layer address: the router's network script puts the
# card with it into br-lan (router/vm/files/etc/init.d/network).
LAN_PORT_MAC = "52:54:00:4c:41:4e"
CONSOLE_READY = "Please press Enter to activate this console."
PROMPT = "@@ready@@ "


def image_dir(arch):
  return os.path.join(SOURCE, "build", "router-" + arch, "vm")


def build_dir(arch):
  """Where the router build that ARCH's router runs lies (its kelod)."""
  return os.path.join(SOURCE, "build", "router-" + BOARDS[arch]["build"])


def empty_flash(arch):
  """The empty flash that image.sh made for ARCH's router."""
  return os.path.join(image_dir(arch), "flash-empty.img")


def ram_limit(initrd):
  """The kernel's mem= options that leave it RAM_MIB of a larger board's
  RAM. qemu puts the initramfs 128 MiB into the RAM, so the kernel keeps
  the whole MiBs that hold it there (it frees them once the initramfs is
  unpacked) and RAM_MIB less those from the start. No memory is set aside
  for a graphics unit's contiguous buffers (cma=0): the Pi's kernel would
  take 32 MiB of the 64 for them, which no router does."""
  held = -(-os.path.getsize(initrd) // (1 << 20))
  return "mem=%dM mem=%dM@0x8000000 cma=0" % (RAM_MIB - held, held)


def disk_args(arch, role, path, snapshot):
  """The emulator's options for one disk: ROLE is rom, flash or usb."""
  drive = "format=raw,file=" + path + (",snapshot=on" if snapshot else "")
  disks = BOARDS[arch]["disks"]
  if disks == "ide":
    index = {"rom": 0, "flash": 1, "usb": 2}[role]
    return ["-drive", "if=ide,index=%d,%s" % (index, drive)]
  device = {"virtio": "virtio-blk-device", "usb": "usb-storage"}[disks]
  return ["-drive", "if=none,id=%s,%s" % (role, drive),
          "-device", "%s,drive=%s,serial=%s" % (device, role, role)]


def free_port():
  """A TCP port of 127.0.0.1 that nothing listens on now."""
  with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    return s.getsockname()[1]


def make_usb(path, files):
  """Writes the USB stick's disk: a tar archive of FILES (name -> host
  path), padded to whole sectors."""
  with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as tar:
    for name, src in sorted(files.items()):
      tar.add(src, arcname=name)
  size = os.path.getsize(path)
  with open(path, "ab") as f:
    f.write(b"\0" * (-size % 512 + 512 * 16))


def qemu_argv(arch, flash, usb=None, forwards=(), guest_forwards=(),
              interactive=False, fixed_speed=True, lan_tap=None):
  """The emulator's command line. FORWARDS: (host port, router port) pairs
  on 127.0.0.1; GUEST_FORWARDS: (router port, host port) pairs by which the
  router reaches VENDOR_ADDRESS:port as 127.0.0.1:port of this machine.
  LAN_TAP: a tap device of this machine that the router's LAN port (a
  second network card, in its br-lan) is joined to, on a board that has
  one (lan_nic); the tap must exist.
  FIXED_SPEED: the CPU counts instructions (-icount) and the clock follows
  it; without, the router runs as fast as the emulator can and its clock is
  this machine's."""
  board = BOARDS[arch]
  d = image_dir(arch)
  net = ["user", "id=wan", "restrict=on"]
  net += ["hostfwd=tcp:127.0.0.1:%d-:%d" % f for f in forwards]
  forward = os.path.join(HERE, "forward.py")
  net += ["guestfwd=tcp:%s:%d-cmd:%s %s 127.0.0.1 %d" % (
      VENDOR_ADDRESS, g, sys.executable, forward, h) for g, h in guest_forwards]
  ram = [] if board.get("ram") else ["-m", str(RAM_MIB)]
  append = ["console=%s panic=5 loglevel=4" % board["console"]]
  if board.get("ram"):
    append.append(ram_limit(os.path.join(d, "initramfs.cpio.gz")))
  dtb = ["-dtb", os.path.join(d, "board.dtb")] if board.get("dtb") else []
  argv = [board["qemu"]] + board["machine"] + ram + dtb + [
      "-nodefaults", "-no-user-config",
      "-display", "none", "-monitor", "none",
      "-serial", "mon:stdio" if interactive else "stdio",
  ] + (["-icount", "shift=1", "-rtc", "base=utc,clock=vm"] if fixed_speed
       else ["-rtc", "base=utc,clock=host"]) + [
      "-kernel", os.path.join(d, "vmlinuz"),
      "-initrd", os.path.join(d, "initramfs.cpio.gz"),
      "-append", " ".join(append),
  ]
  # IDE disks cannot be read-only: the router's writes to the firmware's
  # disk go to a scratch copy (snapshot) and are lost.
  argv += disk_args(arch, "rom", os.path.join(d, "rom.squashfs"), True)
  argv += disk_args(arch, "flash", flash, False)
  if usb:
    argv += disk_args(arch, "usb", usb, True)
  nic, _, extra = board["nic"].partition(",")
  argv += ["-netdev", ",".join(net),
           "-device", ",".join([nic, "netdev=wan"] + ([extra] if extra else []))]
  if lan_tap:
    nic, _, extra = board["lan_nic"].partition(",")
    argv += ["-netdev", "tap,id=lan,ifname=%s,script=no,downscript=no" % lan_tap,
             "-device", ",".join([nic, "netdev=lan", "mac=" + LAN_PORT_MAC]
                                 + ([extra] if extra else []))]
  return argv


class Router:
  """One emulated router on its serial console. Everything the console
  prints is kept (self.output) and copied to LOG when given."""

  # What a kernel prints when it is about to reboot or power off; on a
  # board that gives it no way to, it halts there.
  HALTED = re.compile(r"(reboot: Restarting system|Reboot failed -- System halted)|"
                      r"reboot: System halted|reboot: Power down")

  def __init__(self, arch, flash, usb=None, forwards=(), guest_forwards=(),
               log=None, fixed_speed=True, lan_tap=None):
    self.argv = qemu_argv(arch, flash, usb, forwards, guest_forwards,
                          fixed_speed=fixed_speed, lan_tap=lan_tap)
    # A board whose kernel cannot reset or power it off is power-cycled
    # (a new emulator on the same disks) when the kernel halts for a
    # reboot, and switched off when it halts for a power-off.
    self.no_reset = BOARDS[arch].get("no_reset", False)
    self.halt_seen = 0
    self.log = open(log, "a", buffering=1) if log else None
    self.output = ""
    self.seen = 0  # where the next expect() starts looking
    self.lock = threading.Condition()
    self.started = time.monotonic()
    self.proc = self._start()
    self.reader = threading.Thread(target=self._read, daemon=True)
    self.reader.start()
    self.serial = 0

  def _start(self):
    argv = list(self.argv)
    if self.no_reset:
      # No clock keeps the time across a power-off: the boot loader's part
      # sets it from this (router/vm/image.sh), as NTP would on a router.
      i = argv.index("-append") + 1
      argv[i] += " vm_clock=%d" % time.time()
    return subprocess.Popen(argv, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

  def _read(self):
    while True:
      proc = self.proc
      data = os.read(proc.stdout.fileno(), 4096)
      if not data:
        break
      text = data.decode("utf-8", "replace").replace("\r", "")
      if self.log:
        self.log.write(text)
      with self.lock:
        self.output += text
        halted = self.no_reset and self.HALTED.search(self.output, self.halt_seen)
        if halted:
          self.halt_seen = halted.end()
        self.lock.notify_all()
      if halted:
        proc.kill()
        proc.wait()
        if not halted.group(1):
          break
        if self.log:
          self.log.write("\nvm.py: the board cannot reset: powered off and on\n")
        new = self._start()
        with self.lock:
          self.proc = new
        for f in (proc.stdin, proc.stdout):
          f.close()
    with self.lock:
      self.lock.notify_all()

  def expect(self, pattern, timeout):
    """Waits until the console prints PATTERN (a regular expression) after
    what earlier calls matched; returns the match."""
    deadline = time.monotonic() + timeout
    rx = re.compile(pattern)
    with self.lock:
      while True:
        m = rx.search(self.output, self.seen)
        if m:
          self.seen = m.end()
          return m
        left = deadline - time.monotonic()
        if left <= 0 or (self.proc.poll() is not None and
                         not self.reader.is_alive()):
          tail = self.output[self.seen:][-2000:]
          raise TimeoutError("console: no %r within %d s; last output:\n%s" %
                             (pattern, timeout, tail))
        self.lock.wait(min(left, 0.5))

  def send(self, text):
    self.proc.stdin.write(text.encode())
    self.proc.stdin.flush()

  def console(self, timeout):
    """Waits for the console's shell (after a boot) and makes it quiet:
    no echo of what is sent, a prompt that cannot be mistaken. Returns the
    seconds since the emulator started (or since reset())."""
    self.expect(re.escape(CONSOLE_READY), timeout)
    took = time.monotonic() - self.started
    self.send("\n")
    self.expect(r"# $", 30)
    self.send("stty -echo; PS1='%s'\n" % PROMPT)
    self.expect(re.escape(PROMPT), 30)
    return took

  def sh(self, command, timeout=60, check=True):
    """Runs COMMAND in the router's shell; returns (status, output)."""
    self.serial += 1
    n = self.serial
    # One line, so that the output lies between the prompt and the end
    # marker; the marker is split in the command, so that only the output
    # matches it.
    self.send("%s; printf '@@%%s%%s %%d@@\\n' end %d $?\n" % (command, n))
    m = self.expect(r"@@end%d (\d+)@@\n" % n, timeout)
    body = self.output[:m.start()]
    start = body.rfind(PROMPT)
    out = body[start + len(PROMPT):] if start >= 0 else body
    self.expect(re.escape(PROMPT), 30)
    status = int(m.group(1))
    if check and status != 0:
      raise AssertionError("router: %r: status %d\n%s" % (command, status, out))
    return status, out

  def out(self, command, timeout=60):
    """COMMAND's output, which must succeed, stripped."""
    return self.sh(command, timeout)[1].strip()

  def reset(self):
    """Forgets the console's earlier output for the boot that follows."""
    with self.lock:
      self.seen = len(self.output)
    self.started = time.monotonic()

  def poweroff(self, timeout=60):
    """Powers the router off from its shell and waits for the emulator to
    end; kills it by its pid when it does not within TIMEOUT s. Returns
    whether it ended by itself."""
    if self.proc.poll() is None:
      try:
        self.send("poweroff\n")
      except OSError:
        pass
    try:
      self.proc.wait(timeout)
    except subprocess.TimeoutExpired:
      self.kill()
      return False
    self.close()
    return True

  def kill(self):
    if self.proc.poll() is None:
      self.proc.kill()
      self.proc.wait()
    self.close()

  def close(self):
    """Closes the console's pipes and log once the emulator has ended."""
    self.reader.join(5)
    for f in (self.proc.stdin, self.proc.stdout, self.log):
      if f:
        try:
          f.close()
        except OSError:
          pass


def shell(args):
  d = image_dir(args.arch)
  if not os.path.isfile(os.path.join(d, "rom.squashfs")):
    sys.exit("vm.py: no image in %s (router/vm/image.sh %s)" % (d, args.arch))
  flash = args.flash or os.path.join(d, "flash.img")
  if args.fresh or not os.path.exists(flash):
    shutil.copyfile(empty_flash(args.arch), flash)
  usb = None
  if args.usb:
    usb = os.path.join(d, "usb.img")
    make_usb(usb, {n: os.path.join(args.usb, n) for n in os.listdir(args.usb)})
  argv = qemu_argv(args.arch, flash, usb, [(args.port, 7615)],
                   interactive=True)
  print("vm.py: %s; status page on http://127.0.0.1:%d/ once kelod runs; "
        "Ctrl-A X ends the emulator" % (args.arch, args.port), file=sys.stderr)
  os.execvp(argv[0], argv)


def main():
  p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
  sub = p.add_subparsers(dest="cmd", required=True)
  s = sub.add_parser("shell")
  s.add_argument("arch", choices=sorted(BOARDS))
  s.add_argument("--flash")
  s.add_argument("--fresh", action="store_true")
  s.add_argument("--usb")
  s.add_argument("--port", type=int, default=7615)
  args = p.parse_args()
  if args.cmd == "shell":
    shell(args)


if __name__ == "__main__":
  main()
