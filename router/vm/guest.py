#!/usr/bin/env python3
"""guest.py ARCH [--fixed-speed] [--usb FILE]... COMMAND [ARG...]: runs
COMMAND (a whole-daemon test) with kelod in an emulated router of ARCH. Started inside a router sandbox by
tests/sandbox/run-in-guest, so the stand-in vendor's 127.0.0.1:443 and the
agent's port are the sandbox's own.

It boots the router of router/vm/image.sh with an empty flash, at the
emulator's full speed (no -icount: the router's clock is this machine's,
so the tests' time limits hold as on the host; --fixed-speed: the fixed
virtual CPU of router/vm/vm.py, for figures in the router's own time), with
the build's kelod (build/router-<arch>/kelod), the sandbox's test CA and
each --usb FILE on its USB stick (in /tmp/usb of the router). On
the console it puts kelod in /usr/sbin (not as a package, so procd does not
start it: the tests do) and the CA in the router's bundle, and starts the
agent (tests/daemon/agent.py) on a port forwarded to 127.0.0.1 here. Then
COMMAND runs with
  KELOD_GUEST     the agent's address
  KELOD_GUEST_ARCH ARCH
  KELOD_BIN       /usr/sbin/kelod, kelod's path in the router
  SANDBOX_LAN_MAC the MAC of the router's br-lan
  KELOD_GUEST_VENDOR_ADDRESS  where the vendor's names lead in the router
  KELOD_GUEST_LAN_HOST  this machine's address on the router's LAN, on a
                  board with a LAN port
On such a board (router/vm/vm.py: lan_nic) the router's LAN port is a tap
device joined to the sandbox's br-lan, which so becomes the LAN's switch:
it gives up the router's address and MAC (192.168.1.2 and another MAC
instead), and the network namespaces of devices that a test joins to it
reach the router over its LAN port.
and the router is powered off (or its emulator killed by its pid). Exits
with COMMAND's status; 77 (CTest's "skipped") when the image or kelod has
not been built. The console's output goes to
build/router-<arch>/vm/tests/<command's last argument's name>.console.log.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)),
                                "tests", "daemon"))

import vm  # noqa: E402
from agent import Agent  # noqa: E402

SKIPPED = 77
AGENT_PORT = 5555  # in the router
PKI = "/tmp/.sandbox/pki"  # the sandbox's test CA (run-in-sandbox)
BOOT_LIMIT = 600  # seconds to the console's shell on a busy machine
LAN_TAP = "vm-lan"
LAN_HOST = "192.168.1.2"
LAN_SWITCH_MAC = "02:4b:45:4c:4f:05"


def lan_switch():
  """The sandbox's br-lan as the switch of the router's LAN, with the
  router's LAN port's tap in it (see the module's text)."""
  for cmd in (["tuntap", "add", "dev", LAN_TAP, "mode", "tap"],
              ["link", "set", LAN_TAP, "master", "br-lan"],
              ["link", "set", LAN_TAP, "up"],
              ["addr", "flush", "dev", "br-lan"],
              ["link", "set", "br-lan", "address", LAN_SWITCH_MAC],
              ["addr", "add", LAN_HOST + "/24", "dev", "br-lan"]):
    subprocess.run(["ip"] + cmd, check=True)


def main():
  args = sys.argv[1:]
  if len(args) < 2:
    sys.exit("usage: guest.py ARCH [--fixed-speed] [--usb FILE]... COMMAND [ARG...]")
  arch, args = args[0], args[1:]
  fixed_speed, extra = False, {}
  while args and args[0] in ("--fixed-speed", "--usb"):
    if args[0] == "--fixed-speed":
      fixed_speed, args = True, args[1:]
    else:
      extra[os.path.basename(args[1])] = args[1]
      args = args[2:]
  command = args
  if not command:
    sys.exit("guest.py: no command")
  if arch not in vm.BOARDS:
    sys.exit("guest.py: no emulated router for %s" % arch)
  d = vm.image_dir(arch)
  kelod = os.path.join(vm.build_dir(arch), "kelod")
  for need, how in ((os.path.join(d, "rom.squashfs"), "router/vm/image.sh"),
                    (kelod, "router/build.sh")):
    if not os.path.isfile(need):
      print("guest.py: no %s (%s %s makes it)" % (need, how, arch),
            file=sys.stderr)
      sys.exit(SKIPPED)

  scratch = tempfile.mkdtemp(prefix="router-", dir="/tmp")
  flash = os.path.join(scratch, "flash.img")
  shutil.copyfile(vm.empty_flash(arch), flash)
  usb = os.path.join(scratch, "usb.img")
  vm.make_usb(usb, dict(extra, kelod=kelod, **{"ca.crt": os.path.join(PKI, "ca.crt")}))
  logs = os.path.join(d, "tests")
  os.makedirs(logs, exist_ok=True)
  name = os.path.splitext(os.path.basename(command[-1]))[0]
  log = os.path.join(logs, name + ".console.log")
  if os.path.exists(log):
    os.remove(log)

  port = vm.free_port()
  lan = "lan_nic" in vm.BOARDS[arch]
  if lan:
    lan_switch()
  started = time.monotonic()
  router = vm.Router(arch, flash, usb, forwards=[(port, AGENT_PORT)],
                     guest_forwards=[(443, 443)], log=log,
                     fixed_speed=fixed_speed, lan_tap=LAN_TAP if lan else None)
  try:
    router.console(BOOT_LIMIT)
    booted = time.monotonic() - started
    deadline = time.monotonic() + 60
    # The boot scripts may still run: the USB stick's and the network's.
    while router.sh("[ -e /tmp/usb/ca.crt ] && [ -e /sys/class/net/br-lan ]",
                    check=False)[0] != 0:
      if time.monotonic() > deadline:
        raise TimeoutError("the USB stick was not unpacked or br-lan not made")
      time.sleep(0.5)
    router.sh("mkdir -p /usr/sbin && cp /tmp/usb/kelod /usr/sbin/kelod && "
              "chmod 0755 /usr/sbin/kelod")
    router.sh("cat /tmp/usb/ca.crt >/etc/ssl/certs/ca-certificates.crt")
    mac = router.out("cat /sys/class/net/br-lan/address")
    # Started from the console's interactive shell, which has job control,
    # so the agent's shells and what they start keep SIGINT's default.
    # busybox's nc ends for good when one accept() or fork fails (it dies
    # on either): started again at once, and the console says why.
    router.sh("{ while :; do nc -ll -p %d -e /bin/sh </dev/null >/dev/null "
              "2>/tmp/.agent-nc.log; echo \"agent: nc ended ($?): "
              "$(cat /tmp/.agent-nc.log)\" >/dev/console; done & }" % AGENT_PORT)
    agent = Agent("127.0.0.1:%d" % port)
    deadline = time.monotonic() + 60
    while True:
      try:
        agent.check("true", timeout=10)
        break
      except (OSError, RuntimeError):
        if time.monotonic() > deadline:
          raise
        time.sleep(0.5)
    print("guest.py: %s router up in %.0f s (console), agent on 127.0.0.1:%d"
          % (arch, booted, port), file=sys.stderr, flush=True)
    env = dict(os.environ, KELOD_GUEST="127.0.0.1:%d" % port,
               KELOD_GUEST_ARCH=arch,
               KELOD_BIN="/usr/sbin/kelod", SANDBOX_LAN_MAC=mac,
               KELOD_GUEST_VENDOR_ADDRESS=vm.VENDOR_ADDRESS)
    if lan:
      env["KELOD_GUEST_LAN_HOST"] = LAN_HOST
    env.pop("KELOD_ROOT", None)
    status = subprocess.call(command, env=env)
  finally:
    if not router.poweroff(60):
      print("guest.py: the router did not power off; its emulator was killed",
            file=sys.stderr)
    shutil.rmtree(scratch, ignore_errors=True)
  sys.exit(status)


if __name__ == "__main__":
  main()
