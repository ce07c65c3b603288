#!/usr/bin/env python3
"""The demo's router: runs inside tests/sandbox/run-in-sandbox.

Starts the stand-in vendor service with a stand-in plug-in package, kelod
itself (the real binary, unchanged, on port 7615), and a relay that makes the
status port reachable from the host through a Unix socket in the demo
directory. Then it carries out the actions that the host side drops into the
demo directory as files named action.<word>:

    update     the cloud's update flag (the service now names a new package)
    uninstall  the user unbinds the router in the app: the cloud's uninstall
               flag
    kill       the plug-in dies (SIGKILL)
    bind       the user binds the router in the app

kelod is started the way the router's init script starts it, through the
script's own shell function: its diagnostics go dated to the run log that the
page shows and to the system log, which here is standard output, beside the
demo's own notes.
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import relay

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "plugin"))
from make_package import make_package  # noqa: E402

VENDOR = os.path.join(ROOT, "tests", "vendor", "vendor_service.py")
INIT_SCRIPT = os.path.join(ROOT, "packaging", "openwrt", "kelod.init")
WORK = "/tmp/demo"
PKG_ROOT = "/root/.pkg/kelo"
PORT = 7615


def note(text):
    print("demo: " + text, flush=True)


def write_control(package_path):
    control = {"info": {"default": {"package": "kelo.tar.gz"}},
               "packages": {"kelo.tar.gz": {"file": package_path}}}
    tmp = WORK + "/control.json.new"
    with open(tmp, "w") as f:
        json.dump(control, f)
    os.rename(tmp, WORK + "/control.json")


class Router:
    def __init__(self, kelod, demo_dir):
        self.kelod_bin = kelod
        self.demo_dir = demo_dir
        self.version = 1
        self.procs = []

    def package(self):
        path = "%s/kelo-%d.tar.gz" % (WORK, self.version)
        md5 = make_package(path, version="1.%d.0" % self.version,
                           conf="log_level=info\nversion=1.%d.0\n"
                           % self.version)
        write_control(path)
        return md5

    def start(self):
        os.makedirs(WORK, exist_ok=True)
        md5 = self.package()
        note("vendor service: package 1.1.0 (md5 %s)" % md5)
        self.procs.append(subprocess.Popen(
            [sys.executable, VENDOR, "--control", WORK + "/control.json",
             "--log", WORK + "/requests.log", "--ready", WORK + "/ready"]))
        while not os.path.exists(WORK + "/ready"):
            time.sleep(0.05)
        # The router's system log is this terminal: a logger that copies its
        # input to standard output.
        os.makedirs(WORK + "/bin", exist_ok=True)
        with open(WORK + "/bin/logger", "w") as f:
            f.write("#!/bin/sh\nexec cat\n")
        os.chmod(WORK + "/bin/logger", 0o755)
        # As the init script has procd run it: a shell that becomes kelod,
        # with kelod's standard error going to the run log and the logger.
        kelod = subprocess.Popen(
            ["/bin/sh", "-c", '. "$0" && run_logged "$@"', INIT_SCRIPT,
             PKG_ROOT + "/log/run.log", self.kelod_bin,
             "-pkg", PKG_ROOT, "-port", str(PORT)],
            stdin=subprocess.DEVNULL,
            env={**os.environ, "PATH": WORK + "/bin:" + os.environ["PATH"]})
        self.procs.append(kelod)
        threading.Thread(target=lambda: note(
            "kelod exited with status %s" % kelod.wait()), daemon=True).start()
        threading.Thread(target=serve_relay,
                         args=(self.demo_dir + "/status.sock",),
                         daemon=True).start()

    def act(self, word):
        if word == "update":
            self.version += 1
            md5 = self.package()
            note("the service now names package 1.%d.0 (md5 %s); "
                 "dropping the update flag" % (self.version, md5))
            touch("/tmp/kelo/kelo.update")
        elif word == "uninstall":
            note("the user unbinds the router; dropping the uninstall flag")
            remove("/tmp/plugin-bind")
            touch("/tmp/kelo/kelo.uninstall")
        elif word == "kill":
            pid = plugin_pid()
            note("killing the plug-in (pid %s)" % (pid or "none"))
            if pid:
                os.kill(pid, signal.SIGKILL)
        elif word == "bind":
            note("the user binds the router in the app")
            touch("/tmp/plugin-bind")
        else:
            note("unknown action %r" % word)

    def watch_actions(self):
        while True:
            for name in sorted(os.listdir(self.demo_dir)):
                if name.startswith("action."):
                    remove(os.path.join(self.demo_dir, name))
                    self.act(name.split(".", 1)[1])
            time.sleep(0.2)


def touch(path):
    try:
        open(path, "w").close()
    except OSError as e:
        note("cannot create %s: %s" % (path, e))


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def plugin_pid():
    try:
        with open("/var/run/keloplugin.pid") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 0


def serve_relay(path):
    """Relays each connection on a Unix socket to the status port on the
    sandbox's loopback."""
    if os.path.exists(path):
        os.remove(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(64)
    relay.serve(listener,
                lambda: socket.create_connection(("127.0.0.1", PORT), 5))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--kelod", required=True)
    p.add_argument("--dir", required=True, help="demo directory shared with "
                   "the host side")
    a = p.parse_args()
    router = Router(a.kelod, a.dir)
    router.start()
    router.watch_actions()


if __name__ == "__main__":
    main()
