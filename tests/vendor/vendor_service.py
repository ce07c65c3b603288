#!/usr/bin/env python3
"""Stand-in for the vendor's info service and package download server.

Tests, the demo and the whole-daemon tests run it inside the router sandbox,
where info.kelo.example and dl.kelo.example resolve to 127.0.0.1 and the
sandbox's test CA signs /tmp/.sandbox/pki/server.crt, so the daemon reaches it
over real HTTPS with its built-in info URL.

Usage:
  vendor_service.py --control FILE --log FILE [--host 127.0.0.1] [--port 443]
                    [--cert /tmp/.sandbox/pki/server.crt]
                    [--key /tmp/.sandbox/pki/server.key]
                    [--plain] [--ready FILE] [--verbose]

  --control  JSON file that says how to answer; re-read on every request, so
             a test changes the service's behaviour by rewriting it (write a
             new file and rename it over the old one). Missing or unreadable
             means {}.
  --log      every request is appended here as one JSON line before it is
             answered: {"method", "path", "query", "params", "headers",
             "time"}; "params" maps each query key to its list of values,
             "headers" lists [name, value] pairs in the order received.
             Truncate the file to forget earlier requests.
  --port     0 picks a free port; the port in use is written to --ready.
  --plain    plain HTTP instead of HTTPS.
  --ready    written (with the port number) once the service listens.

Control file:
  {
    "info": {                      answers to GET /api/plugin?type=TYPE
      "openwrt-x86_64": ANSWER,    the answer for one architecture type
      "default": ANSWER            for any other type (absent: 404, empty)
    },
    "packages": {                  answers to GET /pkg/NAME
      "kelo.tar.gz": ANSWER        (absent: 404)
    }
  }

  ANSWER fields, all optional:
    "status"    reply status (default 200; 302 with "redirect")
    "body"      the body as text
    "file"      the body read from this file (packages are usually given so)
    "package"   info answers only: the body is the line
                "https://dl.kelo.example[:PORT]/pkg/NAME,MD5\\n" for package
                NAME of "packages", MD5 computed from its body unless "md5"
                gives the text to send
    "md5"       see "package"
    "redirect"  answer with a Location header of this URL
    "headers"   extra reply headers, {"Name": "value"}
    "delay"     seconds to wait before replying
    "rate"      bytes per second at which the body is sent
    "fault"     "none" (default): the whole body, with Content-Length
                "truncate": Content-Length of the whole body, then only
                            "cut" bytes, then the connection closes
                "short":    chunked reply that ends cleanly after "cut"
                            bytes: a short body without a transfer error
                "stall":    Content-Length of the whole body, "cut" bytes,
                            then nothing until the client leaves or
                            "stall_seconds" (default 3600) pass
                "drop":     the connection closes without any reply
    "cut"       bytes sent by truncate, short and stall (default: half)

Any other path answers 404 "not found\\n". Stop the service with SIGTERM.
"""
import argparse
import hashlib
import json
import os
import select
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SANDBOX_PKI = "/tmp/.sandbox/pki"
DOWNLOAD_HOST = "dl.kelo.example"


class Service:
    def __init__(self, args):
        self.args = args
        self.log_lock = threading.Lock()
        self.port = args.port

    def control(self):
        try:
            with open(self.args.control, encoding="utf-8") as f:
                data = json.load(f)
            return data if isinstance(data, dict) else {}
        except (OSError, ValueError):
            return {}

    def record(self, entry):
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with self.log_lock:
            with open(self.args.log, "a", encoding="utf-8") as f:
                f.write(line)


def answer_body(service, control, answer):
    if "file" in answer:
        with open(answer["file"], "rb") as f:
            return f.read()
    if "package" in answer:
        name = answer["package"]
        pkg = control.get("packages", {}).get(name, {})
        md5 = answer.get("md5") or hashlib.md5(
            answer_body(service, control, pkg)).hexdigest()
        port = "" if service.port == 443 else ":%d" % service.port
        scheme = "http" if service.args.plain else "https"
        return ("%s://%s%s/pkg/%s,%s\n" % (
            scheme, DOWNLOAD_HOST, port, name, md5)).encode()
    return answer.get("body", "").encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vendor-stand-in"
    sys_version = ""

    def log_message(self, fmt, *args):
        if self.server.service.args.verbose:
            sys.stderr.write("vendor_service: " + (fmt % args) + "\n")

    def record_request(self):
        url = urllib.parse.urlsplit(self.path)
        self.server.service.record({
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "params": urllib.parse.parse_qs(url.query, keep_blank_values=True),
            "headers": [[k, v] for k, v in self.headers.items()],
            "time": time.time(),
        })
        return url

    def do_GET(self):
        service = self.server.service
        url = self.record_request()
        control = service.control()
        answer = None
        if url.path == "/api/plugin":
            info = control.get("info", {})
            kind = urllib.parse.parse_qs(url.query).get("type", [""])[0]
            answer = info.get(kind, info.get("default"))
            if answer is None:
                answer = {"status": 404}
        elif url.path.startswith("/pkg/"):
            answer = control.get("packages", {}).get(url.path[len("/pkg/"):])
        if answer is None:
            answer = {"status": 404, "body": "not found\n"}
        self.reply(service, control, answer)

    def do_HEAD(self):
        self.do_other()

    def do_POST(self):
        self.do_other()

    def do_other(self):
        self.record_request()
        self.reply(self.server.service, {},
                   {"status": 405, "body": "method not allowed\n"})

    def reply(self, service, control, answer):
        self.close_connection = True
        time.sleep(float(answer.get("delay", 0)))
        fault = answer.get("fault", "none")
        if fault == "drop":
            return
        body = answer_body(service, control, answer)
        status = int(answer.get("status", 302 if "redirect" in answer else 200))
        cut = int(answer.get("cut", len(body) // 2))
        self.send_response(status)
        if "redirect" in answer:
            self.send_header("Location", answer["redirect"])
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", "application/octet-stream"
                         if url_is_package(self.path) else "text/plain")
        self.send_header("Connection", "close")
        if fault == "short":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            part = body[:cut]
            if part:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if fault in ("truncate", "stall"):
            self.send_body(body[:cut], answer.get("rate"))
            if fault == "stall":
                self.stall(float(answer.get("stall_seconds", 3600)))
            return
        self.send_body(body, answer.get("rate"))

    def send_body(self, data, rate):
        if not rate:
            self.wfile.write(data)
            return
        step = max(1, int(rate) // 10)
        for i in range(0, len(data), step):
            self.wfile.write(data[i:i + step])
            self.wfile.flush()
            time.sleep(0.1)

    def stall(self, seconds):
        """Sends nothing more until the client goes away or time runs out."""
        self.wfile.flush()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.connection], [], [], 0.5)
            if not ready:
                continue
            try:
                if not self.connection.recv(4096):
                    return
            except (OSError, ssl.SSLError):
                return


def url_is_package(path):
    return path.startswith("/pkg/")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, service, tls):
        self.service = service
        self.tls = tls
        super().__init__((service.args.host, service.args.port), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a
        # slow client never holds up the others.
        if self.tls is not None:
            try:
                request.settimeout(30)
                request = self.tls.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (OSError, ssl.SSLError):
                return
        try:
            super().finish_request(request, client_address)
        except (OSError, ssl.SSLError):
            pass

    def handle_error(self, request, client_address):
        if self.service.args.verbose:
            super().handle_error(request, client_address)


def parse_args(argv):
    p = argparse.ArgumentParser(description="stand-in vendor service")
    p.add_argument("--control", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=443)
    p.add_argument("--cert", default=os.path.join(SANDBOX_PKI, "server.crt"))
    p.add_argument("--key", default=os.path.join(SANDBOX_PKI, "server.key"))
    p.add_argument("--plain", action="store_true")
    p.add_argument("--ready")
    p.add_argument("--verbose", action="store_true")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    service = Service(args)
    tls = None
    if not args.plain:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    server = Server(service, tls)
    service.port = server.server_address[1]
    if args.ready:
        tmp = args.ready + ".new"
        with open(tmp, "w") as f:
            f.write("%d\n" % service.port)
        os.rename(tmp, args.ready)
    if args.verbose:
        sys.stderr.write("vendor_service: listening on %s:%d\n"
                         % (args.host, service.port))
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1:])
