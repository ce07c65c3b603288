"""The identity probes on real interfaces, one router sandbox per layout.

Started on the host: for each layout below it runs itself inside a sandbox
built that way (env KELOD_SANDBOX names run-in-sandbox or run-in-router-root),
saying in KELOD_WANT_* what the probes must find. Inside, it checks the
serial file written by the real kelod (env KELOD_BIN) and the LAN IP of its
/api, and runs the probes in process through the SandboxProbes test of
kelod_tests (env KELOD_TESTS; not set when kelod runs in a router root, whose
tools the test binary would not use).

In an emulated router (run-in-guest: KELOD_GUEST) one boot serves every
layout: before the same checks, LAYOUT_SCRIPT remakes the router's
interfaces as the sandbox would (its WAN card renamed wan, as the
sandbox's, and its LAN port, lanport, out of the way).
"""

import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

LAN = "02:4b:45:4c:4f:01"  # the sandbox's LAN MAC
SRC = "10.0.2.15"          # src of its default route
LAN_IP = "192.168.1.1"     # address of its LAN interface
MAC_A = "02:00:00:00:00:0a"
PORT = 7615
SKIPPED = 77  # the sandbox's status when it has nothing to run kelod in

# (layout, sandbox settings, serial, LAN IP, LAN MAC)
LAYOUTS = [
    ("br-lan", {}, LAN, SRC, LAN),
    ("lan1", {"SANDBOX_LAN": "lan1"}, LAN, SRC, LAN),
    # br0 is not on the LAN-MAC list, and `ip link show lan1` fails.
    ("br0", {"SANDBOX_LAN": "br0"}, LAN, SRC, ""),
    # eth0 gives the serial through the scan of every interface.
    ("eth0", {"SANDBOX_LAN": "eth0"}, LAN, SRC, LAN),
    ("lan1 before br-lan", {"SANDBOX_EXTRA_IFS": "lan1=" + MAC_A},
     MAC_A, SRC, MAC_A),
    ("scan by name", {"SANDBOX_LAN": "eth1", "SANDBOX_EXTRA_IFS": "eth0=" + MAC_A},
     MAC_A, SRC, MAC_A),
    ("lan1, no route src", {"SANDBOX_LAN": "lan1", "SANDBOX_NO_ROUTE_SRC": "1"},
     LAN, LAN_IP, LAN),
    ("br-lan, no route src", {"SANDBOX_NO_ROUTE_SRC": "1"}, LAN, LAN_IP, LAN),
    # lan1 exists without a MAC or an IPv4 address: every probe moves on.
    ("br0, lan1 a tun, no route src",
     {"SANDBOX_LAN": "br0", "SANDBOX_NO_ROUTE_SRC": "1",
      "SANDBOX_EXTRA_IFS": "lan1="},
     LAN, LAN_IP, ""),
    # eth0 is not on the LAN-IP list.
    ("eth0, no route src", {"SANDBOX_LAN": "eth0", "SANDBOX_NO_ROUTE_SRC": "1"},
     LAN, "", LAN),
]


# Makes a layout in an emulated router, in its busybox shell: LAN, EXTRA and
# NO_ROUTE_SRC say what run-in-sandbox's SANDBOX_* settings say. Every
# interface but the network cards goes (br-lan and an earlier layout's);
# the WAN card becomes wan once, the LAN port card lanport, below the names
# the probes look at; the default route is made anew.
LAYOUT_SCRIPT = r"""
set -e
for dev in /sys/class/net/*; do
  n=${dev##*/}
  case $n in lo | wan | lanport) continue ;; esac
  if [ ! -e "$dev/device" ]; then
    ip link del "$n"
  elif [ "$(cat "$dev/address")" = "$LAN_PORT_MAC" ]; then
    ip link set "$n" down
    ip link set "$n" name lanport
  else
    ip link set "$n" down
    ip link set "$n" name wan
    ip link set wan up
  fi
done
addlink() {
  case $1 in
    br-lan | br0) ip link add "$1" type bridge ;;
    *) ip link add "$1" type dummy 2>/dev/null || ip link add "$1" type bridge ;;
  esac
  ip link set "$1" address "$2"
}
addlink "$LAN" "$LAN_MAC"
for extra in $EXTRA; do
  case $extra in
    *=) agent-sock tun "${extra%=}" ;;
    *) addlink "${extra%%=*}" "${extra#*=}" ;;
  esac
done
ip addr add 192.168.1.1/24 dev "$LAN"
ip link set "$LAN" up
ip route del default 2>/dev/null || true
if [ -n "$NO_ROUTE_SRC" ]; then
  ip route add default via 10.0.2.2 dev wan
else
  ip route add default via 10.0.2.2 dev wan src 10.0.2.15
fi
"""
# The emulated router's LAN port card (router/vm/vm.py: LAN_PORT_MAC).
LAN_PORT_MAC = "52:54:00:4c:41:4e"


class Layouts(unittest.TestCase):
    """Host side: one sandbox per layout."""

    def test_layouts(self):
        sandbox = os.environ["KELOD_SANDBOX"]
        for name, settings, sn, ip, mac in LAYOUTS:
            with self.subTest(layout=name):
                env = dict(os.environ, KELOD_WANT_SN=sn, KELOD_WANT_LAN_IP=ip,
                           KELOD_WANT_LAN_MAC=mac, **settings)
                r = subprocess.run(
                    [sandbox, "python3", os.path.abspath(__file__)],
                    env=env, capture_output=True, timeout=240)
                if r.returncode == SKIPPED:
                    raise unittest.SkipTest(r.stderr.decode("utf-8", "replace"))
                self.assertEqual(r.returncode, 0,
                                 (r.stdout + r.stderr).decode("utf-8", "replace"))


class GuestLayouts(unittest.TestCase):
    """In an emulated router: every layout made in turn in the one router,
    each checked as InSandbox checks a sandbox."""

    def test_layouts(self):
        for name, settings, sn, ip, mac in LAYOUTS:
            with self.subTest(layout=name):
                env = {"LAN": settings.get("SANDBOX_LAN", "br-lan"),
                       "LAN_MAC": LAN,
                       "EXTRA": settings.get("SANDBOX_EXTRA_IFS", ""),
                       "NO_ROUTE_SRC": settings.get("SANDBOX_NO_ROUTE_SRC", ""),
                       "LAN_PORT_MAC": LAN_PORT_MAC}
                r = harness.router.run(["sh", "-c", LAYOUT_SCRIPT], env=env)
                self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
                os.environ.update(KELOD_WANT_SN=sn, KELOD_WANT_LAN_IP=ip,
                                  KELOD_WANT_LAN_MAC=mac)
                suite = unittest.defaultTestLoader.loadTestsFromTestCase(InSandbox)
                result = unittest.TextTestRunner(verbosity=2).run(suite)
                self.assertTrue(result.wasSuccessful(), "layout %s" % name)


class InSandbox(harness.DaemonTestCase):
    """Sandbox side: what the probes find on this sandbox's interfaces."""

    def test_serial_file(self):
        d = self.start_kelod("-pkg", "/tmp/pkg")
        d.wait_ready()
        self.assertEqual(harness.read_bytes(harness.SERIAL_FILE),
                         os.environ["KELOD_WANT_SN"].encode())
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0)

    def test_api_lan_ip(self):
        # From the router's `ip` output (route, then addresses).
        d = self.start_kelod("-pkg", "/tmp/pkg", "-port", str(PORT))
        d.wait_for_line(r"^kelod: status page on ")
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while True:
            try:
                status, _, body = harness.http_get(PORT, "/api")
                break
            except OSError:  # not listening yet
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.assertEqual(status, 200)
        obj = json.loads(body)
        self.assertEqual(obj["lan_ip"], os.environ["KELOD_WANT_LAN_IP"])
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0)

    def test_probes_in_process(self):
        if "KELOD_TESTS" not in os.environ:
            self.skipTest("kelod_tests is not run in a router root")
        r = subprocess.run([os.environ["KELOD_TESTS"],
                            "--gtest_filter=SandboxProbes.*"],
                           capture_output=True, timeout=60)
        out = r.stdout.decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, out)
        self.assertIn("[  PASSED  ] 1 test", out)
        self.assertNotIn("SKIPPED", out)


if __name__ == "__main__":
    if harness.GUEST:
        side = GuestLayouts
    else:
        side = InSandbox if harness.in_sandbox() else Layouts
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(side)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        sys.exit(1)
    # Every layout skipped: say so to CTest.
    sys.exit(SKIPPED if side is Layouts and result.skipped else 0)
