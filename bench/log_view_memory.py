"""Peak memory of kelod while it answers /api/log from a large plug-in log.

Run inside the router sandbox, as root:

    tests/sandbox/run-in-sandbox python3 bench/log_view_memory.py build/release/kelod [MiB]

Starts kelod, warms the status port up with a small log, then writes a
plug-in log of MiB mebibytes (200 by default), asks for the log view and
prints the daemon's peak resident memory (VmHWM) before and after, and how
long the answer took. The log view streams the files and keeps only the 200
greatest lines, so the growth should stay well under 2 MiB whatever the size.
"""

import os
import subprocess
import sys
import time
import urllib.request

PORT = 7615
PLUGIN_LOG = "/tmp/kelo/keloplugin.log"


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def get(path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (PORT, path),
                                timeout=600) as r:
        return r.read()


def write_log(path, mib):
    line_no = 0
    written = 0
    with open(path, "w") as f:
        while written < mib << 20:
            chunk = []
            for _ in range(10000):
                s = line_no % 86400
                chunk.append("2025-04-08 %02d:%02d:%02d keloplugin heartbeat %d "
                             "session ok, latency 12 ms, relay hk-2\n"
                             % (s // 3600, s // 60 % 60, s % 60, line_no))
                line_no += 1
            text = "".join(chunk)
            f.write(text)
            written += len(text)
    return written, line_no


def main():
    if os.environ.get("SANDBOX") != "1":
        sys.exit("run inside tests/sandbox/run-in-sandbox")
    binary = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    os.makedirs("/tmp/kelo", exist_ok=True)
    write_log(PLUGIN_LOG, 1)
    proc = subprocess.Popen([binary, "-pkg", "/tmp/pkg", "-port", str(PORT)],
                            stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                get("/api")
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        for _ in range(5):
            get("/api/log")
            get("/api")
        before = vm_hwm_kib(proc.pid)
        size, lines = write_log(PLUGIN_LOG, mib)
        start = time.monotonic()
        body = get("/api/log")
        took = time.monotonic() - start
        after = vm_hwm_kib(proc.pid)
        print("plug-in log:        %d bytes, %d lines" % (size, lines))
        print("answer:             %d bytes, %d lines, %.2f s"
              % (len(body), body.count(b"\n"), took))
        print("peak RSS before:    %d KiB" % before)
        print("peak RSS after:     %d KiB" % after)
        print("growth:             %d KiB" % (after - before))
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    main()
