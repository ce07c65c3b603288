"""The stand-in vendor service for whole-daemon tests, and packages of the
stand-in plug-in for it to serve.

    vendor = Vendor(self)                       # self: a DaemonTestCase
    md5 = vendor.serve_package(version="1.0")   # info answers name it
    vendor.fail_info(status=500)                # info answers are unusable
    vendor.slow_info(3600)                      # info answers never come
    vendor.info_requests()                      # what the daemon asked

The service listens on 127.0.0.1:443 inside the sandbox, where the daemon's
built-in info URL (https://info.kelo.example/api) leads to it.
"""

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "plugin"))

from make_package import make_package  # noqa: E402

SERVICE = os.path.join(TESTS, "vendor", "vendor_service.py")


class Vendor:
    def __init__(self, case, directory="/tmp/vendor"):
        os.makedirs(directory, exist_ok=True)
        self.dir = directory
        self.control_path = os.path.join(directory, "control.json")
        self.log_path = os.path.join(directory, "requests.log")
        self.control = {"info": {}, "packages": {}}
        self._write()
        ready = os.path.join(directory, "ready")
        if os.path.exists(ready):
            os.remove(ready)
        self.proc = case.start_process(
            ["python3", SERVICE, "--control", self.control_path,
             "--log", self.log_path, "--ready", ready])
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("vendor service did not start")
            time.sleep(0.02)

    def _write(self):
        tmp = self.control_path + ".new"
        with open(tmp, "w") as f:
            json.dump(self.control, f)
        os.rename(tmp, self.control_path)

    def serve_package(self, name="kelo.tar.gz", **package_args):
        """Packs the stand-in plug-in (make_package arguments), serves it
        under name and makes every info answer name it. Returns its MD5."""
        path = os.path.join(self.dir, name)
        md5 = make_package(path, **package_args)
        self.control["packages"][name] = {"file": path}
        self.control["info"] = {"default": {"package": name}}
        self._write()
        return md5

    def fail_info(self, status=500, body=""):
        """Every info answer gets status and body (an empty body is not a
        valid answer whatever the status)."""
        self.control["info"] = {"default": {"status": status, "body": body}}
        self._write()

    def slow_info(self, seconds):
        """Every info answer comes only after seconds (and then unusable):
        a preparation waits that long in its query."""
        self.control["info"] = {"default": {"delay": seconds, "status": 503}}
        self._write()

    def requests(self):
        try:
            with open(self.log_path) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def info_requests(self):
        return [r for r in self.requests() if r["path"] == "/api/plugin"]

    def package_requests(self):
        return [r for r in self.requests() if r["path"].startswith("/pkg/")]
