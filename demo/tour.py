#!/usr/bin/env python3
"""A scripted walk through the demo: waits for the plug-in to run, then binds,
updates, kills and unbinds it the way the demo's keys do, and checks after
each step what the status page's API shows. Exits 0 when every step showed
what it should.

    tour.py DEMO_DIR PORT
"""

import json
import os
import sys
import time
import urllib.request


def get(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path),
                                timeout=5) as r:
        return r.status, r.headers.get("Content-Type"), r.read()


def snapshot(port):
    try:
        return json.loads(get(port, "/api")[2])
    except (OSError, ValueError):
        return {}


def wait_for(port, what, pred, timeout):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        snap = snapshot(port)
        if snap.get("msg") != last:
            last = snap.get("msg")
            print("tour:   msg %r" % last, flush=True)
        if snap and pred(snap):
            print("tour: ok: %s" % what, flush=True)
            return snap
        time.sleep(0.5)
    print("tour: FAILED: %s; last answer %s" % (what, json.dumps(snap)),
          flush=True)
    sys.exit(1)


def act(directory, word):
    print("tour: action %s" % word, flush=True)
    open(os.path.join(directory, "action." + word), "w").close()


def main():
    directory, port = sys.argv[1], int(sys.argv[2])
    snap = wait_for(port, "plug-in running, waiting for binding (等待绑定)",
                    lambda s: s.get("running") and not s.get("bound")
                    and s.get("msg") == "running", 90)
    act(directory, "bind")
    wait_for(port, "bound (运行中)", lambda s: s.get("bound"), 15)
    act(directory, "update")
    wait_for(port, "hot reload to version 1.2.0",
             lambda s: s.get("ver") == "1.2.0" and s.get("msg") == "running",
             20)
    pid = snapshot(port)["keloplugin_pid"]
    act(directory, "kill")
    wait_for(port, "plug-in restarted after it died",
             lambda s: s.get("keloplugin_pid") not in (0, pid)
             and s.get("msg") == "running", 15)
    act(directory, "uninstall")
    wait_for(port, "reset to unbound",
             lambda s: s.get("msg") == "running (waiting for binding)"
             and not s.get("bound"), 20)
    status, ctype, page = get(port, "/")
    ok = status == 200 and "KELO 加速器".encode() in page
    _, _, log = get(port, "/api/log")
    ok = ok and b"[keloplugin]" in log and b"[kelod]" in log
    print("tour: %s: page and merged log served" % ("ok" if ok else "FAILED"))
    del snap
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
