"""The status port of the real kelod inside the router sandbox (or an
emulated router): routes and headers, the JSON status snapshot byte for
byte, the binding status and its cached copy, the log view, listening
failures and many idle clients. Every connection to the port is made from
the router (harness.router.connect); the LAN's devices are network
namespaces on the sandbox's br-lan, which in an emulated router is the
switch of its LAN port."""

import json
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from vendor import Vendor  # noqa: E402

PKG = "/tmp/pkg"
PORT = 7615
# The connections one device may hold on the status port.
SHARE = 16
ASSETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                      "src", "statuspage", "assets")
LAN_MAC = harness.SANDBOX_LAN_MAC
CONF = "/tmp/kelo/kelo.conf"
ACTIVATE = "/tmp/kelo/activate_status"
CACHED = PKG + "/app/cache/activate_status"
RUN_LOG = PKG + "/log/run.log"
PLUGIN_LOG = "/tmp/kelo/keloplugin.log"
KEYS = ["arch", "bound", "kelod_pid", "kelod_running", "keloplugin_pid",
        "lan_ip", "msg", "running", "sn", "starting", "timestamp", "ver"]
NOT_FOUND = b"404 page not found\n"
LAN = os.environ.get("SANDBOX_LAN", "br-lan")
# This machine on an emulated router's LAN, when it has a LAN port.
LAN_HOST = os.environ.get("KELOD_GUEST_LAN_HOST", "")

# A client device's side of a connection test, run in the device's own
# network namespace. Each line on its input is "hold SOURCE DEST" (connect
# from SOURCE and send half a request, keeping the connection) or "ask
# SOURCE DEST" (a whole request on a fresh connection); it answers each with
# a line: "held", or "answered" or "refused".
LAN_CLIENT = r"""
import socket, sys
port, held = int(sys.argv[1]), []
for line in sys.stdin:
    op, source, dest = line.split()
    family = socket.AF_INET6 if ":" in source else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(30)
    s.bind((source, 0))
    s.connect((dest, port))
    if op == "hold":
        s.sendall(b"GET /api HTTP/1.1\r\nHost: router\r\nX-Slow: ")
        held.append(s)
        print("held", flush=True)
        continue
    answer = b""
    try:
        s.sendall(b"GET /api HTTP/1.0\r\n\r\n")
        while len(answer) < 8 and (chunk := s.recv(8 - len(answer))):
            answer += chunk
    except (ConnectionResetError, BrokenPipeError):
        pass
    s.close()
    print("answered" if answer.startswith(b"HTTP/1.") else "refused",
          flush=True)
"""


def request(method, path, port=PORT, host="127.0.0.1", body=None,
            timeout=30):
    """One request on a fresh connection from the router to its address
    host; returns (status, headers, body)."""
    conn = harness.RouterConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path, body=body)
        r = conn.getresponse()
        return r.status, r.headers, r.read()
    finally:
        conn.close()


def html_safe_json(obj):
    """The encoding the daemon promises: compact, keys sorted, HTML-safe."""
    text = json.dumps(obj, separators=(",", ":"), ensure_ascii=False,
                      sort_keys=True)
    for ch, esc in [("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")]:
        text = text.replace(ch, esc)
    return text.encode() + b"\n"


def write(path, data):
    """Writes a file of the router, making its directory."""
    harness.router.write(path, data)


def listdir(path):
    """The names in a directory of the router."""
    return harness.router.run(["ls", "-A", path]).stdout.decode().split()


def asset(name):
    """A file of the page as the build embeds it (this machine's)."""
    with open(os.path.join(ASSETS, name), "rb") as f:
        return f.read()


class StatusPort(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        harness.remove_path(PKG)

    def start(self, *extra):
        d = self.start_kelod("-pkg", PKG, *extra)
        return d

    def wait_listening(self, d, port=PORT):
        d.wait_for_line(r"^kelod: status page on http://0\.0\.0\.0:\d+/$")
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while True:
            try:
                if harness.listening_port(d.pid) != port:
                    raise ConnectionRefusedError("not listening yet")
                return
            except OSError:
                if time.monotonic() > deadline or not d.running():
                    raise AssertionError("nothing listens on %d; lines:\n%s"
                                         % (port, "\n".join(d.lines())))
                time.sleep(0.02)

    def snapshot(self, port=PORT, replaced=False):
        """GET /api: checks the answer's form and returns (object, body).
        With replaced, the answer holds bytes that were not UTF-8, each sent
        as \\ufffd (so no real U+FFFD may be in it)."""
        status, headers, body = request("GET", "/api?t=%d" % time.time_ns(),
                                        port=port)
        self.assertEqual(status, 200)
        self.assertEqual(headers.get_all("Content-Type"), ["application/json"])
        obj = json.loads(body, object_pairs_hook=lambda kv: kv)
        self.assertEqual([k for k, _ in obj], KEYS)
        obj = dict(obj)
        want = html_safe_json(obj)
        if replaced:
            want = want.replace("\ufffd".encode(), b"\\ufffd")
        self.assertEqual(body, want)
        for key in ["bound", "kelod_running", "running", "starting"]:
            self.assertIs(type(obj[key]), bool, key)
        for key in ["kelod_pid", "keloplugin_pid"]:
            self.assertIs(type(obj[key]), int, key)
        for key in ["arch", "lan_ip", "msg", "sn", "timestamp", "ver"]:
            self.assertIs(type(obj[key]), str, key)
        self.assertTrue(obj["kelod_running"])
        self.assertNotEqual(obj["running"], obj["starting"])
        self.assertRegex(obj["timestamp"], r"^\d\d:\d\d:\d\d$")
        return obj, body

    def test_routes_and_headers(self):
        d = self.start()
        d.wait_for_line(r"^kelod: status page on http://0\.0\.0\.0:7615/$")
        self.wait_listening(d)
        page = asset("index.html")
        logo = asset("kelo.png")
        for method in ["GET", "POST", "PUT", "DELETE"]:
            with self.subTest(method=method):
                status, headers, body = request(method, "/", body=b"x=1")
                self.assertEqual((status, body), (200, page))
                self.assertEqual(headers["Content-Type"],
                                 "text/html; charset=utf-8")
                status, headers, body = request(method, "/kelo.png?v=2")
                self.assertEqual((status, body), (200, logo))
                self.assertEqual(headers["Content-Type"], "image/png")
                status, headers, body = request(method, "/api/log?t=1")
                self.assertEqual((status, body), (200, b""))
                self.assertEqual(headers["Content-Type"],
                                 "text/plain; charset=utf-8")
                self.assertEqual(request(method, "/api?t=1")[0], 200)
        self.assertEqual(json.loads(request("POST", "/api", body=b"{}")[2])
                         ["kelod_pid"], d.pid)

        status, headers, body = request("HEAD", "/")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(headers["Content-Length"], str(len(page)))
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")

        for path in ["/index.html", "/api/", "/KELO.PNG", "/Kelo.png", "/API",
                     "/api/log/", "/nope?x=1", "//api", "/./api",
                     "/x/../api", "/%2e/api", "/api%00", "/api/log%3F"]:
            for method in ["GET", "POST"]:
                with self.subTest(path=path, method=method):
                    status, headers, body = request(method, path)
                    self.assertEqual((status, body), (404, NOT_FOUND))
                    self.assertEqual(headers["Content-Type"],
                                     "text/plain; charset=utf-8")
                    self.assertEqual(headers["X-Content-Type-Options"],
                                     "nosniff")
        status, headers, body = request("HEAD", "/nope")
        self.assertEqual((status, body), (404, b""))
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        # Escaped forms of the routes are the routes.
        self.assertEqual(request("GET", "/%61pi")[1]["Content-Type"],
                         "application/json")
        # Every local address: IPv6 loopback and the LAN address too.
        for host in ["::1", "192.168.1.1", "10.0.2.15"]:
            with self.subTest(host=host):
                self.assertEqual(request("GET", "/", host=host)[2], page)

    def test_snapshot_before_any_plugin(self):
        write(CONF, "version=9.9\n")  # not read while no pid is known
        d = self.start("-port", "8080")
        d.wait_for_line(r"^kelod: status page on http://0\.0\.0\.0:8080/$")
        self.wait_listening(d, 8080)
        obj, _ = self.snapshot(8080)
        self.assertEqual(obj["arch"], harness.machine())
        self.assertEqual(obj["kelod_pid"], d.pid)
        self.assertEqual(obj["keloplugin_pid"], 0)
        self.assertEqual((obj["running"], obj["starting"]), (False, True))
        self.assertEqual(obj["ver"], "")
        # The sandbox's default route names 10.0.2.15 as its source; the
        # emulated router's names none, so its LAN address is shown.
        self.assertEqual(obj["lan_ip"],
                         "192.168.1.1" if harness.GUEST else "10.0.2.15")
        self.assertEqual(obj["sn"], LAN_MAC)
        self.assertFalse(obj["bound"])
        self.assertNotEqual(obj["msg"], "")

    def test_markup_in_the_progress_message(self):
        vendor = Vendor(self)
        vendor.fail_info(status=200, body="<b>&amp;</b>")
        d = self.start()
        self.wait_listening(d)
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while True:
            obj, body = self.snapshot()
            if "invalid plugin info" in obj["msg"]:
                break
            self.assertLess(time.monotonic(), deadline, obj["msg"])
            time.sleep(0.1)
        self.assertIn('"<b>&amp;</b>"', obj["msg"])
        self.assertIn(b"\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e", body)
        self.assertNotRegex(body, rb"[<>&]")

    def test_snapshot_with_a_plugin(self):
        d = self.start()
        self.wait_listening(d)
        plugin = self.start_plugin_standin()
        cases = [
            (b"", ""),  # no version line: the status record's (none yet)
            (b"version=1.2.3\nport=1\nversion=1.2.4\n", "1.2.4"),
            (b"version=1.2.3\nversion=", ""),
            (b"version=1.0\r\n", "1.0\r"),
            (b" version=2\nVersion=3\n", ""),
            (b"version=<a>&b</a>\xe2\x80\xa8\n", "<a>&b</a>\u2028"),
        ]
        for conf, ver in cases:
            with self.subTest(conf=conf):
                write(CONF, conf)
                obj, _ = self.snapshot()
                self.assertEqual(obj["keloplugin_pid"], plugin.pid)
                self.assertEqual((obj["running"], obj["starting"]),
                                 (True, False))
                self.assertEqual(obj["ver"], ver)
        # Bytes that are not UTF-8 become \ufffd, one for each.
        write(CONF, b"version=a\xff\xc3(z\n")
        _, body = self.snapshot(replaced=True)
        self.assertIn(b'"ver":"a\\ufffd\\ufffd(z"', body)
        write(CONF, b"version=<&>\n")
        _, body = self.snapshot()
        self.assertIn(b'"ver":"\\u003c\\u0026\\u003e"', body)

        plugin.kill()
        plugin.wait()
        obj, _ = self.snapshot()
        self.assertEqual((obj["keloplugin_pid"], obj["running"],
                          obj["starting"], obj["ver"]), (0, False, True, ""))

    def test_sn_and_binding(self):
        d = self.start()
        self.wait_listening(d)
        self.assertEqual(harness.read_bytes(harness.SERIAL_FILE),
                         LAN_MAC.encode())
        cases = [
            # (serial file or None, activation file or None, sn, bound)
            (LAN_MAC, None, LAN_MAC, False),
            (LAN_MAC + "\n", None, LAN_MAC, False),
            (None, None, LAN_MAC, False),  # sn falls back to the LAN MAC
            ("", None, LAN_MAC, False),
            ("00:00:00:00:00:00", None, "00:00:00:00:00:00", True),
            (" SN-OTHER\n", None, "SN-OTHER", True),
            (LAN_MAC, "", LAN_MAC, True),  # empty, still bound, not copied
            (LAN_MAC, "\x01activated\n", LAN_MAC, True),
        ]
        for serial, activate, sn, bound in cases:
            with self.subTest(serial=serial, activate=activate):
                harness.remove_path(harness.SERIAL_FILE)
                harness.remove_path(ACTIVATE)
                harness.remove_path(CACHED)
                if serial is not None:
                    write(harness.SERIAL_FILE, serial)
                if activate is not None:
                    write(ACTIVATE, activate)
                obj, _ = self.snapshot()
                self.assertEqual((obj["sn"], obj["bound"]), (sn, bound))
                if activate:
                    self.assertEqual(harness.read_bytes(CACHED),
                                     activate.encode())
                else:
                    self.assertFalse(harness.router.exists(CACHED))

    def test_cached_activation_outlives_the_work_dir_and_the_daemon(self):
        d = self.start()
        self.wait_listening(d)
        write(ACTIVATE, "bound-to-user-1")
        self.assertTrue(self.snapshot()[0]["bound"])
        self.assertEqual(harness.read_bytes(CACHED), b"bound-to-user-1")
        # A relaunch wipes the work directory: the copy keeps the binding.
        harness.remove_path("/tmp/kelo")
        harness.router.makedirs("/tmp/kelo")
        self.assertTrue(self.snapshot()[0]["bound"])
        # An empty activation file leaves the older copy alone.
        write(ACTIVATE, "")
        self.assertTrue(self.snapshot()[0]["bound"])
        self.assertEqual(harness.read_bytes(CACHED), b"bound-to-user-1")
        self.assertEqual(sorted(listdir(os.path.dirname(CACHED))),
                         ["activate_status"])
        harness.remove_path(ACTIVATE)

        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0)
        d = self.start()
        self.wait_listening(d)
        self.assertTrue(self.snapshot()[0]["bound"])
        # An empty copy counts as none.
        write(CACHED, "")
        self.assertFalse(self.snapshot()[0]["bound"])

    def test_log_view(self):
        d = self.start()
        self.wait_listening(d)
        write(RUN_LOG,
              "2025-04-08 09:32:11 kelod: cache updated\n"
              "kelod: shutting down\r\n"
              "\n"
              "2025-04-08 09:32:11\n"
              "2025-04-08 09:32 started\n"
              "kelod:no blank\n"
              "2025-04-08 09:32:13    kelod: trimmed \r\n")
        write(PLUGIN_LOG,
              "12:00:01 connected\r\n"
              "2025-04-08 09:32\n"
              "2026-01-02 00:00:00 kelod: <b>&</b>\n"
              "=== keloplugin started ===\n"
              "2025-04-07 23:59:59 partly written")
        status, headers, body = request("GET", "/api/log")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        lines = body.decode().split("\n")
        # Two lines share the key "2025-04-08 09:32:11"; their order is open.
        self.assertEqual(sorted(lines[3:5]), ["[kelod] ", "[kelod] cache updated"])
        self.assertEqual(lines[:3] + lines[5:], [
            "[keloplugin] partly written",
            "[keloplugin] 2025-04-08 09:32",
            "[kelod] arted",  # key "2025-04-08 09:32 st": a blank before ":"
            "[kelod] trimmed",
            "[keloplugin] 12:00:01 connected\r",
            "[keloplugin] <b>&</b>",
            "[keloplugin] === keloplugin started ===",
            "[kelod] shutting down\r",
            "[kelod] kelod:no blank",
            "",
        ])

        # 250 lines in all: the 200 with the greatest keys, ascending.
        write(RUN_LOG, "".join("2025-04-08 10:%02d:%02d run %d\n"
                               % (i // 60, i % 60, i) for i in range(0, 250, 2)))
        write(PLUGIN_LOG, "".join("2025-04-08 10:%02d:%02d plug %d\n"
                                  % (i // 60, i % 60, i)
                                  for i in range(1, 250, 2)))
        body = request("GET", "/api/log")[2].decode()
        want = ["[kelod] run %d" % i if i % 2 == 0 else "[keloplugin] plug %d" % i
                for i in range(50, 250)]
        self.assertEqual(body, "".join(line + "\n" for line in want))

    def test_foreign_host_names_are_refused(self):
        # A site's page that points its own name at the router (DNS
        # rebinding) sends that name in Host; the page's own requests send
        # an address or a LAN name.
        d = self.start()
        self.wait_listening(d)
        own = harness.read_bytes("/proc/sys/kernel/hostname").strip()
        self.router_command("hostname", "gw.example.net")
        self.addCleanup(self.router_command, "hostname", own.decode())
        # The router's LAN domain, as its resolver searches it, on a copy
        # of its file bound over it (in this sandbox's mounts only, the
        # router root's file when kelod runs in one; or the emulated
        # router's).
        target = harness.ROOT + "/etc/resolv.conf"
        resolv = "/tmp/kelod-resolv.conf"
        write(resolv, harness.read_bytes(target) + b"\nsearch home\n")
        self.addCleanup(harness.remove_path, resolv)
        self.router_command("mount", "-o", "bind", resolv, target)
        self.addCleanup(self.router_command, "umount", target)
        cases = [("evil.example", 403), ("evil.example:7615", 403),
                 ("router.lan.evil.example:7615", 403),
                 ("printer.home.evil.example", 403),
                 ("192.168.1.1:7615", 200), ("[::1]:7615", 200),
                 ("localhost:7615", 200), ("openwrt", 200),
                 ("router.lan:7615", 200), ("gw.example.net:7615", 200),
                 ("printer.home:7615", 200)]
        for host, want in cases:
            for path in ["/api", "/api/log", "/", "/kelo.png", "/nope"]:
                with self.subTest(host=host, path=path):
                    status, headers, body = self.raw_request(
                        "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close"
                        "\r\n\r\n" % (path, host))
                    if want == 403:
                        self.assertEqual(status, 403)
                        self.assertEqual(body,
                                         b"403 forbidden: unknown host name\n")
                    else:
                        self.assertEqual(status, 404 if path == "/nope"
                                         else 200)
        # HTTP/1.0 without a Host header is served.
        status, _, body = self.raw_request("GET /api HTTP/1.0\r\n\r\n")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["kelod_pid"], d.pid)

    def router_command(self, *argv):
        """Runs a command of the router, which must succeed."""
        r = harness.router.run(list(argv))
        self.assertEqual(r.returncode, 0, "%s: %s" % (argv, r.stderr))

    def raw_request(self, text):
        """Sends text as it is on a fresh connection; returns (status,
        header text, body)."""
        with harness.router.connect(PORT, timeout=30) as s:
            s.sendall(text.encode())
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        head, _, body = answer.partition(b"\r\n\r\n")
        return int(head.split()[1]), head, body

    def hold_port(self, family, addr):
        """A listening socket of the router on addr:PORT; returns what
        closes it."""
        if not harness.GUEST:
            holder = socket.socket(family, socket.SOCK_STREAM)
            self.addCleanup(holder.close)
            # Connections of earlier tests may linger in TIME_WAIT.
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind((addr, PORT))
            holder.listen()
            return holder.close
        # The firmware's agent-sock, which does the same.
        holder = self.start_router_process(
            ["agent-sock", "listen", addr, str(PORT)], stdin=True)
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while harness.listening_port(holder.pid) != PORT:
            self.assertIsNone(holder.poll(), "agent-sock listen %s ended" % addr)
            self.assertLess(time.monotonic(), deadline, "agent-sock listen")
            time.sleep(0.1)
        return lambda: (holder.kill(), holder.wait())

    def test_port_taken(self):
        for family, addr in [(socket.AF_INET, "0.0.0.0"),
                             (socket.AF_INET6, "::")]:
            with self.subTest(addr=addr):
                release = self.hold_port(family, addr)
                d = self.start()
                self.assertEqual(d.wait_exit(), 1)
                # The supervision task may write lines of its own meanwhile.
                ours = [line for line in d.lines()
                        if "status page" in line or "http" in line
                        or "shutting down" in line]
                self.assertEqual(ours, [
                    "kelod: status page on http://0.0.0.0:7615/",
                    "kelod: http error: listen tcp :7615: bind: "
                    "Address already in use"])
                release()

    def test_port_zero_listens_on_a_chosen_port(self):
        d = self.start("-port", "0")
        d.wait_for_line(r"^kelod: status page on http://0\.0\.0\.0:0/$")
        port = self.listening_port(d.pid)
        self.assertNotEqual(port, 0)
        obj, _ = self.snapshot(port)
        self.assertEqual(obj["kelod_pid"], d.pid)

    def listening_port(self, pid):
        """The port of pid's listening TCP socket, from /proc."""
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while time.monotonic() < deadline:
            port = harness.listening_port(pid)
            if port is not None:
                return port
            time.sleep(0.05)
        return 0

    def connect(self, source, dest="127.0.0.1"):
        """A connection to the status port from the router's address
        source."""
        s = harness.router.connect(PORT, timeout=30, host=dest, source=source)
        self.addCleanup(s.close)
        return s

    def add_router_address(self, addr, dev):
        """An IPv6 address of the router on dev, usable at once (no
        duplicate address detection), removed at cleanup."""
        if harness.GUEST:
            # busybox's ip has no nodad: the interface does none instead.
            conf = "/proc/sys/net/ipv6/conf/%s/accept_dad" % dev
            old = harness.read_bytes(conf)
            write(conf, b"0\n")
            self.addCleanup(write, conf, old)
            argv = ["ip", "addr", "add", addr, "dev", dev]
        else:
            argv = ["ip", "addr", "add", addr, "dev", dev, "nodad"]
        self.router_command(*argv)
        self.addCleanup(harness.router.run, ["ip", "addr", "del", addr, "dev", dev])

    def assertClosedAtOnce(self, s):
        """A whole request on s gets no answer: the server closed it at
        once (an idle connection would be closed too, by the idle
        time-out)."""
        try:
            s.sendall(b"GET /api HTTP/1.0\r\n\r\n")
            self.assertEqual(s.recv(1), b"")
        except (ConnectionResetError, BrokenPipeError):
            pass

    def routed_clients(self):
        """Where clients that the router's neighbour table does not know
        come from: (IPv4 sources, the router's IPv4 address, IPv6 sources of
        one /64, the router's IPv6 address). In the sandbox (and a router
        root) further loopback addresses of the router's own, as clients
        routed from elsewhere look to it. In an emulated router with a LAN
        port, clients truly routed from elsewhere: addresses of this
        machine that the router reaches through its LAN (LAN_HOST), so that
        the router runs no process for each of the clients' connections
        (on a router of 64 MiB forty such processes leave kelod none)."""
        if not (harness.GUEST and LAN_HOST):
            for addr in ["fd00::1/64", "fd00::2/64"]:
                self.add_router_address(addr, "lo")
            return (["127.0.0.2", "127.0.0.3"], "127.0.0.1",
                    ["fd00::1", "fd00::2"], "::1")
        self.add_router_address("fd00:1::1/64", "br-lan")
        host = [["ip", "addr", "add", "fd00:1::2/64", "dev", "br-lan", "nodad"]]
        for addr in ["198.51.100.2/32", "198.51.100.3/32", "fd00::1/128",
                     "fd00::2/128"]:
            host.append(["ip", "addr", "add", addr, "dev", "lo"]
                        + (["nodad"] if ":" in addr else []))
        for cmd in host:
            subprocess.run(cmd, check=True)
            self.addCleanup(subprocess.run, cmd[:2] + ["del"] + cmd[3:6])
        for route in (["198.51.100.0/24", "via", LAN_HOST],
                      ["fd00::/64", "via", "fd00:1::2"]):
            self.router_command("ip", "route", "add", *route)
            self.addCleanup(harness.router.run, ["ip", "route", "del"] + route)
        return (["198.51.100.2", "198.51.100.3"], "192.168.1.1",
                ["fd00::1", "fd00::2"], "fd00:1::1")

    def client(self, source, dest):
        """A connection to the status port from a client of
        routed_clients()."""
        if not (harness.GUEST and LAN_HOST):
            return self.connect(source, dest)
        s = socket.create_connection((dest, PORT), timeout=30,
                                     source_address=(source, 0))
        self.addCleanup(s.close)
        return s

    def test_unknown_client_over_ipv4_and_ipv6(self):
        # A client that the neighbour table does not know, here routed from
        # elsewhere (see routed_clients), counts by its IPv4 address and its
        # IPv6 /64. Two addresses of one IPv6 prefix, as a phone has a
        # stable and a temporary one.
        v4, v4_dest, v6, v6_dest = self.routed_clients()
        d = self.start()
        self.wait_listening(d)
        # The client takes its whole share over IPv4 and over IPv6, with
        # requests that never end.
        sources = [(v4[0], v4_dest)] * SHARE + [
            (v6[i % 2], v6_dest) for i in range(SHARE)]
        for source, dest in sources:
            self.client(source, dest).sendall(
                b"GET /api HTTP/1.1\r\nHost: router\r\nX-Slow: ")
        for source, dest in [(v4[0], v4_dest), (v6[0], v6_dest),
                             (v6[1], v6_dest)]:
            with self.subTest(source=source):
                self.assertClosedAtOnce(self.client(source, dest))
        # Other clients still get the page and the status.
        for host in ["127.0.0.1", "::1", "192.168.1.1"]:
            with self.subTest(host=host):
                self.assertEqual(request("GET", "/api", host=host)[0], 200)

    def lan_device(self, name, mac, addrs):
        """A device on the LAN bridge: a network namespace whose one
        interface, with the link-layer address mac and the addresses addrs,
        is joined to the bridge by a veth pair. Returns its LanClient."""
        subprocess.run(["ip", "netns", "add", name], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", name])
        port = "lan-" + name
        subprocess.run(["ip", "link", "add", port, "type", "veth", "peer",
                        "name", "eth0", "netns", name], check=True)
        for cmd in [["link", "set", port, "master", LAN],
                    ["link", "set", port, "up"],
                    ["-n", name, "link", "set", "eth0", "address", mac],
                    ["-n", name, "link", "set", "lo", "up"],
                    ["-n", name, "link", "set", "eth0", "up"]] + [
                    ["-n", name, "addr", "add", addr, "dev", "eth0"]
                    + (["nodad"] if ":" in addr else []) for addr in addrs]:
            subprocess.run(["ip"] + cmd, check=True)
        proc = self.start_process(
            ["ip", "netns", "exec", name, sys.executable, "-c", LAN_CLIENT,
             str(PORT)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=None, text=True)
        return LanClient(proc)

    def test_lan_devices_by_link_layer_address(self):
        # Every device of the LAN has IPv6 addresses of the router's one
        # LAN /64; the router tells them apart by their link-layer address.
        if harness.GUEST and not LAN_HOST:
            self.skipTest("this emulated router has no LAN port")
        if harness.kelod_emulated():
            # qemu-user answers kelod's neighbour-table dump (RTM_GETNEIGH)
            # with EOPNOTSUPP, so kelod can only count by address there.
            self.skipTest("qemu-user passes no neighbour-table dump; the "
                          "emulated routers run this case")
        self.add_router_address("fd00:1::1/64", "br-lan" if harness.GUEST else LAN)
        a = self.lan_device("a", "02:4b:45:4c:4f:0a",
                            ["192.168.1.10/24", "fd00:1::a1/64",
                             "fd00:1::a2/64"])
        b = self.lan_device("b", "02:4b:45:4c:4f:0b",
                            ["192.168.1.20/24", "fd00:1::b1/64"])
        d = self.start()
        self.wait_listening(d)
        # Device A takes its whole share over IPv4 and both of its
        # IPv6 addresses, with requests that never end; beyond it, it gets
        # nothing, whichever address it comes from.
        a_routes = [("192.168.1.10", "192.168.1.1"),
                    ("fd00:1::a1", "fd00:1::1"), ("fd00:1::a2", "fd00:1::1")]
        for i in range(SHARE):
            self.assertEqual(a.send("hold", *a_routes[i % 3]), "held")
        for route in a_routes:
            with self.subTest(device="a", source=route[0]):
                self.assertEqual(a.send("ask", *route), "refused")
        # Device B, with an address of the same /64, holds connections of
        # its own and is still served over both families.
        for _ in range(10):
            self.assertEqual(b.send("hold", "fd00:1::b1", "fd00:1::1"),
                             "held")
        for route in [("fd00:1::b1", "fd00:1::1"),
                      ("192.168.1.20", "192.168.1.1")]:
            with self.subTest(device="b", source=route[0]):
                self.assertEqual(b.send("ask", *route), "answered")
        # And so is a client that is not on the LAN.
        self.assertEqual(request("GET", "/api", host="::1")[0], 200)

    def test_idle_clients_hold_up_nothing(self):
        sources, dest = self.routed_clients()[:2]
        d = self.start()
        self.wait_listening(d)
        held = []
        # One client at its whole share of connections, another at 8.
        for i in range(SHARE + 8):
            s = self.client(sources[i // SHARE], dest)
            if i % 2:
                s.sendall(b"GET /api HTTP/1.1\r\nHost: router\r\nX-Slow: ")
            held.append(s)
        # One connection more of that client is closed at once.
        self.assertClosedAtOnce(self.client(sources[0], dest))
        # Keep-alive clients that have had their answer and stay idle.
        for _ in range(4):
            conn = harness.RouterConnection("127.0.0.1", PORT, timeout=30)
            self.addCleanup(conn.close)
            conn.request("GET", "/kelo.png")
            conn.getresponse().read()
        start = time.monotonic()
        obj, _ = self.snapshot()
        self.assertEqual(obj["kelod_pid"], d.pid)
        print("fresh /api with 24 idle connections: %.3fs"
              % (time.monotonic() - start), file=sys.stderr)
        # A half-sent request still gets its answer when it completes.
        held[1].sendall(b"1\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := held[1].recv(65536):
            answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:100])
        # The shutdown is not held up by them either.
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(timeout=15), 0)
        for s in held[2:]:
            self.assertEqual(s.recv(1), b"")


class LanClient:
    """The connections of one LAN device, made by LAN_CLIENT inside its
    namespace."""

    def __init__(self, proc):
        self.proc = proc

    def send(self, op, source, dest):
        """Runs one line of LAN_CLIENT; returns its answer."""
        self.proc.stdin.write("%s %s %s\n" % (op, source, dest))
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()


if __name__ == "__main__":
    harness.main()
