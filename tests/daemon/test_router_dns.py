"""The vendor's names resolved through /etc/resolv.conf alone: kelod in a
router root whose /etc/hosts knows only localhost (run-in-router-root with
ROUTER_OWN_HOSTS=1) asks the name server its /etc/resolv.conf names, here a
small DNS responder on that address, and downloads the plug-in from what it
answered. In an emulated router (run-in-guest) the router's /etc/hosts and
/etc/resolv.conf become such files for the test, and the name server is
this machine on the router's LAN."""

import os
import socket
import struct
import threading

import harness
from supervision import SupervisionCase

VENDOR_NAMES = {b"info.kelo.example", b"dl.kelo.example"}
TYPE_A = 1


def nameserver(resolv_conf):
    with open(resolv_conf) as f:
        for line in f:
            words = line.split()
            if words[:1] == ["nameserver"] and len(words) > 1:
                return words[1]
    raise AssertionError("no nameserver in " + resolv_conf)


def parse_question(msg):
    """(id, name, type, end of the question) of a DNS query."""
    qid = struct.unpack("!H", msg[:2])[0]
    labels, i = [], 12
    while msg[i]:
        labels.append(msg[i + 1:i + 1 + msg[i]])
        i += 1 + msg[i]
    qtype = struct.unpack("!H", msg[i + 1:i + 3])[0]
    return qid, b".".join(labels).lower(), qtype, i + 5


def answer(query, address):
    """The reply: an A record of address for a vendor name, no record for
    another type of a vendor name, NXDOMAIN for any other name."""
    qid, name, qtype, end = parse_question(query)
    known = name in VENDOR_NAMES
    records = b""
    if known and qtype == TYPE_A:
        records = (struct.pack("!HHHIH", 0xC00C, TYPE_A, 1, 60, 4)
                   + socket.inet_aton(address))
    flags = 0x8180 if known else 0x8183
    header = struct.pack("!HHHHHH", qid, flags, 1, 1 if records else 0, 0, 0)
    return header + query[12:end] + records


class Responder:
    """Answers UDP queries on (host, 53) in a thread; records the names."""

    def __init__(self, host, address):
        self.names = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 53))
        self.address = address
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                query, peer = self.sock.recvfrom(512)
            except OSError:
                return
            try:
                self.names.append(parse_question(query)[1].decode())
                self.sock.sendto(answer(query, self.address), peer)
            except (IndexError, struct.error):
                pass  # not a query

    def close(self):
        self.sock.close()


class ResolvConf(SupervisionCase):
    def router_files(self):
        """The router's own /etc/hosts and /etc/resolv.conf for the test
        (an emulated router's, through its agent, put back afterwards):
        (name server, the address the vendor's names answer)."""
        if not harness.GUEST:
            root = os.environ["KELOD_ROOT"]
            return nameserver(root + "/etc/resolv.conf"), "127.0.0.1"
        host = os.environ.get("KELOD_GUEST_LAN_HOST")
        if not host:
            self.skipTest("this emulated router has no LAN port")
        for path, text in (("/etc/hosts", "127.0.0.1\tlocalhost\n::1\tlocalhost\n"),
                           ("/etc/resolv.conf", "nameserver %s\n" % host)):
            self.addCleanup(harness.router.write, path, harness.router.read(path))
            harness.router.write(path, text)
        return host, os.environ["KELOD_GUEST_VENDOR_ADDRESS"]

    def test_vendor_names_come_from_the_name_server(self):
        server_address, vendor_address = self.router_files()
        hosts = harness.router.read(harness.ROOT + "/etc/hosts").decode()
        self.assertNotIn("kelo.example", hosts, "the router's /etc/hosts")
        server = Responder(server_address, vendor_address)
        self.addCleanup(server.close)
        md5 = self.vendor.serve_package(version="1.0")
        d = self.start_daemon()
        self.wait_running(d)
        d.wait_for_line(r"^kelod: keloplugin downloaded and cached \(md5=%s\)$"
                        % md5)
        self.assertIn("info.kelo.example", server.names)
        self.assertIn("dl.kelo.example", server.names)


if __name__ == "__main__":
    harness.main()
