#!/usr/bin/env python3
"""kelod's benchmarks, run inside the router sandbox by scripts/bench.sh.

    tests/sandbox/run-in-sandbox python3 bench/run_bench.py

Environment: KELOD_BIN (the daemon), KELOD_BENCH_BIN (bench/kelod_bench.cc),
and optionally BENCH_WRK_SECONDS (default 10), BENCH_IDLE_SECONDS (60),
BENCH_MD5_MIB (512), BENCH_DOWNLOAD_MIB (256), BENCH_LOG_MIB ("10 200"),
BENCH_LOG_VIEW_MIB ("10 100"), BENCH_REPEAT (5). With KELOD_STATIC_BIN and KELOD_STATIC_BENCH_BIN (the
static router build of both) it also measures that build beside the dynamic
one: sizes (of each KELOD_ROUTER_BINS entry "ARCH=PATH" too), idle memory,
cold start, /api beside busybox's pgrep (BENCH_BUSYBOX, default
/bin/busybox), md5 and download.

With KELOD_ARCH (a router CPU), KELOD_ARCH_QEMU (its qemu-user and CPU
model), KELOD_ARCH_CPU (that CPU model alone), KELOD_ARCH_BIN,
KELOD_ARCH_BENCH_BIN and KELOD_ARCH_BUSYBOX (that CPU's kelod, kelod_bench
and busybox) it measures only that CPU's build under the qemu, beside the
busybox applets under the same qemu: md5 (BENCH_ARCH_MD5_MIB, default 64),
the log view (BENCH_ARCH_LOG_VIEW_MIB, default "1 10"), and the daemon
itself, started through binfmt_misc: /api beside one busybox pgrep spawn,
and the guest's own idle memory (see guest_memory).

Prints every figure beside the reference measured in the same run and their
ratio; it judges nothing. kelod's md5 and download are timed around the call
inside kelod_bench, the tools they are compared with as whole processes
(their start-up is a millisecond). Wall-clock figures move with whatever else
the machine runs; CPU times move less. Every file it makes lies in the sandbox's /tmp,
which goes with the sandbox, and is removed as soon as its stage is done.
"""

import http.client
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "soak"))

from soak import harness, status_field, wrk  # noqa: E402
from supervision import end_plugins  # noqa: E402
from vendor import Vendor  # noqa: E402

PKG_ROOT = "/root/.pkg/kelo"
PORT = 7615
PLUGIN_LOG = "/tmp/kelo/keloplugin.log"
PLUGIN_PATTERN = "/tmp/kelo/keloplugin"
SCRATCH = "/tmp/bench"

MiB = 1 << 20


def env_int(name, default):
    return int(os.environ.get(name, default))


WRK_SECONDS = env_int("BENCH_WRK_SECONDS", 10)
IDLE_SECONDS = env_int("BENCH_IDLE_SECONDS", 60)
MD5_MIB = env_int("BENCH_MD5_MIB", 512)
DOWNLOAD_MIB = env_int("BENCH_DOWNLOAD_MIB", 256)
LOG_MIBS = [int(x) for x in os.environ.get("BENCH_LOG_MIB", "10 200").split()]
LOG_VIEW_MIBS = [int(x) for x in
                 os.environ.get("BENCH_LOG_VIEW_MIB", "10 100").split()]
LOG_VIEW_LINES = 1000
REPEAT = env_int("BENCH_REPEAT", 5)
PAGES_SECONDS = env_int("BENCH_PAGES_SECONDS", 20)
PAGES = [int(x) for x in os.environ.get("BENCH_PAGES", "1 5 20").split()]


class Procs:
    """What harness.DaemonTestCase does for a test: every helper process is
    killed by pid and reaped at the end."""

    def __init__(self):
        self.procs = []
        self.daemons = []

    def start_process(self, argv, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        p = subprocess.Popen(argv, **kwargs)
        self.procs.append(p)
        return p

    def start_kelod(self, *args, env=None):
        d = harness.Daemon(args, env=env)
        self.daemons.append(d)
        d.wait_ready()
        return d

    def close(self):
        for d in self.daemons:
            d.kill()
        for p in self.procs:
            harness._kill_and_reap(p)


# ---------------------------------------------------------------- printing

def fmt_time(seconds):
    if seconds < 1e-3:
        return "%.0f us" % (seconds * 1e6)
    if seconds < 1:
        return "%.2f ms" % (seconds * 1e3)
    return "%.2f s" % seconds


def fmt_kib(kib):
    return "%.2f MiB" % (kib / 1024) if abs(kib) >= 1024 else "%d KiB" % kib


def row(figure, value, reference="", ratio=None, goal=""):
    if ratio is None:
        ratio = ""
    elif not isinstance(ratio, str):
        ratio = "%.2fx" % ratio
    print("  %-34s %14s %24s %8s  %s"
          % (figure, value, reference, ratio, goal), flush=True)


def heading(text):
    print("\n" + text, flush=True)
    row("figure", "kelod", "reference", "ratio", "goal")


# ---------------------------------------------------------------- helpers

def cpu_ticks(pid):
    """(own utime+stime, reaped children's cutime+cstime) in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12]), int(fields[13]) + int(fields[14])


def reset_hwm(pid):
    """Lowers the peak resident size (VmHWM) to the current one."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def timed(argv, **kwargs):
    """Runs argv to its end; returns (wall time, CPU time) in seconds, the
    CPU time being the user and system time of the process."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, **kwargs)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("%s failed: %d" % (argv, proc.returncode))
    return wall, usage.ru_utime + usage.ru_stime


def run_ours(argv, **kwargs):
    """Runs kelod_bench; returns the (wall, CPU) seconds it prints last."""
    out = subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True,
                         **kwargs).stdout.split()
    return float(out[-2]), float(out[-1])


def median_of(fn, n=REPEAT):
    return statistics.median(fn() for _ in range(n))


def get(path, port=PORT):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        body = r.read()
        if r.status != 200:
            raise RuntimeError("%s answered %d" % (path, r.status))
        return body
    finally:
        conn.close()


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.1)


def write_file(path, mib):
    """mib MiB of incompressible bytes (one random MiB repeated)."""
    block = os.urandom(MiB)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)


def plugin_line(n):
    s = n % 86400
    return ("%02d:%02d:%02d keloplugin heartbeat %d session ok, latency 12 ms, "
            "relay hk-2\n" % (s // 3600, s // 60 % 60, s % 60, n))


def run_line(n):
    s = n % 86400
    return ("2025-04-%02d %02d:%02d:%02d kelod: running, plug-in pid %d\n"
            % (1 + n // 86400 % 28, s // 3600, s // 60 % 60, s % 60, n))


def write_log(path, mib, line=plugin_line):
    """A log of mib MiB: by default timed lines, as the stand-in plug-in
    writes them; with line=run_line dated lines, as in the run log."""
    line_no = 0
    written = 0
    with open(path + ".new", "w") as f:
        while written < mib * MiB:
            text = "".join(line(line_no + i) for i in range(10000))
            line_no += 10000
            f.write(text)
            written += len(text)
    os.rename(path + ".new", path)


def spawn_floor(count, threads):
    out = subprocess.run(
        [os.environ["KELOD_BENCH_BIN"], "spawn", str(count), str(threads),
         PLUGIN_PATTERN], check=True, capture_output=True, text=True).stdout
    p50, p99, rate = (float(x) for x in out.split())
    return p50 / 1e6, p99 / 1e6, rate


# ---------------------------------------------------------------- stages

def bench_api():
    heading("/api with wrk against the daemon with a running plug-in; the "
            "floor is one `pgrep -f %s` spawn. Requests that come within "
            "half a second share one lookup, so a client that asks without "
            "pause waits up to that long" % PLUGIN_PATTERN)
    get("/api")
    for connections in (1, 8):
        # The floor is measured just before and just after the load, so
        # that both see the same machine; the reference is their mean.
        before = spawn_floor(300, connections)
        fig = wrk("http://127.0.0.1:%d/api" % PORT, connections, WRK_SECONDS,
                  timeout=10)
        after = spawn_floor(300, connections)
        p50, p99, rate = ((a + b) / 2 for a, b in zip(before, after))
        label = "%d connection%s" % (connections, "s" if connections > 1 else "")
        row("median latency, " + label, fmt_time(fig["p50_us"] / 1e6),
            "pgrep " + fmt_time(p50), fig["p50_us"] / 1e6 / p50,
            "<= 0.5 s + pgrep")
        row("p99 latency, " + label, fmt_time(fig["p99_us"] / 1e6),
            "pgrep " + fmt_time(p99), fig["p99_us"] / 1e6 / p99,
            "<= 0.5 s + pgrep")
        row("requests/s, " + label, "%.0f" % fig["rate"],
            "pgrep %.0f/s" % rate, fig["rate"] / rate,
            ">= 2/s per connection")
        if fig["errors"]:
            row("  errors, " + label, str(fig["errors"]))


def bench_idle(d):
    heading("idle footprint over %d s, polling /api and /api/log once a "
            "second" % IDLE_SECONDS)
    hz = os.sysconf("SC_CLK_TCK")
    rss_start = status_field(d.pid, "VmRSS")
    own0, kids0 = cpu_ticks(d.pid)
    start = time.monotonic()
    peak = rss_start
    for i in range(IDLE_SECONDS):
        get("/api?t=%d" % i)
        get("/api/log?t=%d" % i)
        peak = max(peak, status_field(d.pid, "VmRSS"))
        next_poll = start + i + 1
        time.sleep(max(0, next_poll - time.monotonic()))
    elapsed = time.monotonic() - start
    own1, kids1 = cpu_ticks(d.pid)
    rss_end = status_field(d.pid, "VmRSS")
    own = (own1 - own0) / hz / elapsed
    kids = (kids1 - kids0) / hz / elapsed
    row("RSS at the end", fmt_kib(rss_end), "at the start " +
        fmt_kib(rss_start), rss_end / rss_start)
    row("RSS peak", fmt_kib(peak), "at the start " + fmt_kib(rss_start),
        peak / rss_start)
    row("CPU, own", "%.2f%%" % (own * 100),
        "tools it ran %.2f%%" % (kids * 100), own / kids if kids else None)


def poll_pages(pages, seconds):
    """pages threads that each GET /api once a second, as open status pages
    do, each at a phase of its own. Returns the number of answers."""
    import threading
    answers = [0] * pages
    start = time.monotonic() + 0.2

    def page(i):
        t = start + i / pages
        while t < start + seconds:
            time.sleep(max(0, t - time.monotonic()))
            get("/api?t=%d" % i)
            answers[i] += 1
            t += 1

    threads = [threading.Thread(target=page, args=(i,)) for i in range(pages)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return sum(answers)


def bench_pages(procs):
    heading("open status pages polling /api once a second, each at its own "
            "phase, %d s each; a page alone starts one pgrep a second"
            % PAGES_SECONDS)
    # pgrep spawns are counted by a pgrep first on kelod's search path that
    # notes each run and runs the real one; CPU is measured in a second run
    # without it, so that its shell costs nothing there.
    real = shutil.which("pgrep")
    wrapdir = SCRATCH + "/pgrep-counter"
    count_file = wrapdir + "/runs"
    os.makedirs(wrapdir, exist_ok=True)
    with open(wrapdir + "/pgrep", "w") as f:
        f.write("#!/bin/sh\necho >> %s\nexec %s \"$@\"\n" % (count_file, real))
    os.chmod(wrapdir + "/pgrep", 0o755)
    counted = {}
    d = procs.start_kelod("-pkg", PKG_ROOT, "-port", str(PORT),
                          env={"PATH": wrapdir + ":" + os.environ["PATH"]})
    wait_for(lambda: b'"msg":"running"' in get("/api"), 30, "the plug-in")
    for pages in PAGES:
        open(count_file, "w").close()
        begin = time.monotonic()
        poll_pages(pages, PAGES_SECONDS)
        elapsed = time.monotonic() - begin
        with open(count_file) as f:
            counted[pages] = sum(1 for _ in f) / elapsed
    d.kill()
    d = procs.start_kelod("-pkg", PKG_ROOT, "-port", str(PORT))
    wait_for(lambda: b'"msg":"running"' in get("/api"), 30, "the plug-in")
    hz = os.sysconf("SC_CLK_TCK")
    for pages in PAGES:
        own0, kids0 = cpu_ticks(d.pid)
        begin = time.monotonic()
        answered = poll_pages(pages, PAGES_SECONDS)
        elapsed = time.monotonic() - begin
        own1, kids1 = cpu_ticks(d.pid)
        cpu = ((own1 - own0) + (kids1 - kids0)) / hz / elapsed
        row("pgrep spawns/s, %d page%s" % (pages, "s" if pages > 1 else ""),
            "%.2f" % counted[pages], "%.1f requests/s" % (answered / elapsed),
            counted[pages] / (answered / elapsed), "about 1 a second")
        row("CPU with children, %d page%s" % (pages, "s" if pages > 1 else ""),
            "%.2f%%" % (cpu * 100))
    d.kill()


def bench_log():
    heading("/api/log over one plug-in log of each size; reference: "
            "`wc -l` of the same files")
    os.makedirs(PKG_ROOT + "/log", exist_ok=True)
    with open(PKG_ROOT + "/log/run.log", "w") as f:
        for i in range(100):
            f.write("2025-04-08 09:%02d:%02d kelod: running\n" % (i // 60, i % 60))
    os.makedirs("/tmp/kelo", exist_ok=True)
    write_log(PLUGIN_LOG, 1)
    procs = Procs()
    try:
        vendor = Vendor(procs, directory=SCRATCH + "/vendor-down")
        vendor.fail_info(status=503)  # no plug-in: the log stays as written
        d = procs.start_kelod("-pkg", PKG_ROOT, "-port", str(PORT))
        wait_for(lambda: _answers(), 10, "the status port")
        for _ in range(5):
            get("/api/log")
        files = [PKG_ROOT + "/log/run.log", PLUGIN_LOG]
        for mib in LOG_MIBS:
            write_log(PLUGIN_LOG, mib)
            reset_hwm(d.pid)
            base = status_field(d.pid, "VmHWM")
            n = REPEAT if mib > 50 else 2 * REPEAT + 1
            took = median_of(lambda: _timed_get("/api/log"), n)
            growth = status_field(d.pid, "VmHWM") - base
            ref = median_of(lambda: timed(["wc", "-l"] + files)[0], n)
            row("latency, %d MiB log" % mib, fmt_time(took),
                "wc -l " + fmt_time(ref), took / ref)
            row("peak RSS growth, %d MiB log" % mib, fmt_kib(growth),
                "", None, "< 2 MiB")
        # Long lines: what the view keeps between requests is bounded by
        # its line cap, not by the lines' length.
        with open(PLUGIN_LOG, "w") as f:
            for i in range(300):
                f.write("%02d:%02d:%02d " % (i // 3600, i // 60 % 60, i % 60)
                        + "x" * 100000 + "\n")
        time.sleep(1)
        before = status_field(d.pid, "VmRSS")
        for _ in range(2):
            get("/api/log")
        time.sleep(1)
        row("RSS kept after two views of 300 lines of 100 kB",
            fmt_kib(status_field(d.pid, "VmRSS") - before), "", None,
            "a few hundred KiB")
        os.remove(PLUGIN_LOG)
    finally:
        procs.close()


def bench_log_view(bench_bin, build="", wc=("wc",), qemu=(),
                   mibs=LOG_VIEW_MIBS):
    """The log view kept between requests (kelod_bench logview) over a run
    log of dated lines and a plug-in log of timed lines of the same size;
    with qemu (an argv prefix) kelod_bench runs under it, and so should wc
    (the argv of the reference's wc)."""
    wc = list(wc)
    name = " ".join(os.path.basename(w) for w in wc[len(qemu):])
    heading("log view%s over 2 x N MiB, kept between requests; reference: "
            "`%s -l` of the same files" % (build, name))
    run, plugin = SCRATCH + "/run.log", SCRATCH + "/keloplugin.log"
    appended = SCRATCH + "/appended.log"
    with open(appended, "w") as f:
        f.write("".join(plugin_line(n) for n in range(LOG_VIEW_LINES)))
    try:
        for mib in mibs:
            write_log(run, mib, run_line)
            write_log(plugin, mib)
            # Each run appends 5 x LOG_VIEW_LINES lines to the plug-in log.
            runs = [[float(x) for x in subprocess.run(
                list(qemu) + [bench_bin, "logview", run, plugin,
                              str(LOG_VIEW_LINES)],
                check=True, capture_output=True, text=True).stdout.split()]
                for _ in range(REPEAT)]
            fig = [statistics.median(r[i] for r in runs) for i in range(6)]
            ref = [median_of(lambda: timed(wc + ["-l", run, plugin])[i])
                   for i in (0, 1)]
            grown = [median_of(lambda: timed(wc + ["-l", appended])[i])
                     for i in (0, 1)]
            for i, kind in ((0, "wall"), (1, "CPU")):
                row("first (whole) scan, %d MiB, %s" % (mib, kind),
                    fmt_time(fig[i]), name + " -l " + fmt_time(ref[i]),
                    fig[i] / ref[i], "<= 1.5x")
            for i, kind in ((0, "wall"), (1, "CPU")):
                row("nothing appended, %d MiB, %s" % (mib, kind),
                    fmt_time(fig[2 + i]), name + " -l " + fmt_time(ref[i]),
                    fig[2 + i] / ref[i], "<= 1 ms")
            for i, kind in ((0, "wall"), (1, "CPU")):
                row("%d lines appended, %d MiB, %s"
                    % (LOG_VIEW_LINES, mib, kind), fmt_time(fig[4 + i]),
                    name + " -l of them " + fmt_time(grown[i]),
                    fig[4 + i] / grown[i])
    finally:
        for path in (run, plugin, appended):
            if os.path.exists(path):
                os.remove(path)


def _answers():
    try:
        get("/api")
        return True
    except OSError:
        return False


def _timed_get(path):
    start = time.perf_counter()
    get(path)
    return time.perf_counter() - start


def bench_md5(bench_bin, build="", busybox=None, qemu=(), mib=MD5_MIB):
    """With busybox (its path), busybox's md5sum, a router's own, is a
    second reference; with qemu (an argv prefix) both kelod_bench and
    busybox run under it, and coreutils' md5sum is left out."""
    refs = [] if qemu else [("md5sum", ["md5sum"])]
    if busybox:
        refs.append(("busybox md5sum", list(qemu) + [busybox, "md5sum"]))
    heading("md5sumFile%s on %d MiB in tmpfs; reference: %s"
            % (build, mib, " and ".join(name for name, _ in refs)))
    path = SCRATCH + "/md5.bin"
    write_file(path, mib)
    refs = [(name, argv + [path]) for name, argv in refs]
    try:
        ours, theirs = [], {name: [] for name, _ in refs}
        for _ in range(REPEAT):
            ours.append(run_ours(list(qemu) + [bench_bin, "md5", path]))
            for name, argv in refs:
                theirs[name].append(timed(argv))
        for name, _ in refs:
            for i, kind in ((0, "wall"), (1, "CPU")):
                t_ours = statistics.median(t[i] for t in ours)
                t_theirs = statistics.median(t[i] for t in theirs[name])
                row("speed, %s time" % kind, "%.0f MiB/s" % (mib / t_ours),
                    "%s %.0f MiB/s" % (name, mib / t_theirs),
                    t_theirs / t_ours, ">= 0.95x")
    finally:
        os.remove(path)


def bench_download(bench_bin, build=""):
    heading("downloadToCache%s of %d MiB over loopback HTTPS; reference: "
            "`curl -o` plus `md5sum`" % (build, DOWNLOAD_MIB))
    procs = Procs()
    served = SCRATCH + "/vendor/big.bin"
    try:
        vendor = Vendor(procs, directory=SCRATCH + "/vendor")
        write_file(served, DOWNLOAD_MIB)
        md5 = subprocess.run(["md5sum", served], check=True,
                             capture_output=True, text=True).stdout.split()[0]
        vendor.control["packages"]["big.bin"] = {"file": served}
        vendor._write()
        url = "https://dl.kelo.example/pkg/big.bin"
        pkg = SCRATCH + "/cache/kelo.tar.gz"
        out = SCRATCH + "/curl.bin"
        os.makedirs(os.path.dirname(pkg), exist_ok=True)
        ours, theirs = [], []
        for _ in range(REPEAT):
            ours.append(run_ours([bench_bin, "download", url, md5, pkg],
                                 stderr=subprocess.DEVNULL))
            fetch = timed(["curl", "-sSf", "-o", out, url])
            digest = timed(["md5sum", out])
            theirs.append((fetch[0] + digest[0], fetch[1] + digest[1]))
            os.remove(pkg)
            os.remove(out)
        for i, kind in ((0, "wall"), (1, "CPU")):
            t_ours = statistics.median(t[i] for t in ours)
            t_theirs = statistics.median(t[i] for t in theirs)
            row("%s time" % kind, fmt_time(t_ours),
                "curl+md5sum " + fmt_time(t_theirs), t_ours / t_theirs,
                "<= 1.05x")
    finally:
        procs.close()
        shutil.rmtree(SCRATCH + "/vendor", ignore_errors=True)
        shutil.rmtree(SCRATCH + "/cache", ignore_errors=True)


def smaps_anonymous(pid):
    """Anonymous memory of a process in KiB: the pages no file backs, which
    the kernel can never drop."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1])
    raise RuntimeError("no Anonymous: in /proc/%d/smaps_rollup" % pid)


def busybox_dir(bb=None):
    """A directory whose pgrep is busybox's applet (bb, by default
    BENCH_BUSYBOX), as on a router."""
    bb = bb or os.environ.get("BENCH_BUSYBOX", "/bin/busybox")
    path = SCRATCH + "/busybox-bin"
    os.makedirs(path, exist_ok=True)
    link = path + "/pgrep"
    if not os.path.lexists(link):
        os.symlink(bb, link)
    return path


def process_memory(pid):
    """(VmRSS, Anonymous) of a process in KiB."""
    return status_field(pid, "VmRSS"), smaps_anonymous(pid)


# Under qemu-user a guest's memory is a part of the qemu process, beside
# qemu's own (its translated code, its heap, its copy of the guest's page
# flags). qemu places the guest's addresses at a fixed host offset, its
# guest base, and for a 32-bit guest on a 64-bit host reserves the guest's
# whole 4 GiB there first, so that none of qemu's own memory can lie in it;
# a 64-bit guest is given a 4 GiB reservation too. Every mapping of the
# guest is then the host mapping at guest base + its guest address, and no
# other host mapping lies in [guest base, guest base + 4 GiB). The sum of
# the host's smaps figures over that range is what the guest itself holds:
# the pages it touched of its executable and of its own memory, as the
# router's kernel would count them (same 4 KiB pages). qemu reads the
# guest's code to translate it, but that reads only pages the guest runs.
QEMU_GUEST_BASE = 0x100000000000
QEMU_GUEST_SPAN = 1 << 32


def qemu_env(cpu, binary):
    """The environment that has binfmt_misc's qemu run binary with the CPU
    model cpu, at the fixed guest base."""
    env = {"QEMU_CPU": cpu, "QEMU_GUEST_BASE": hex(QEMU_GUEST_BASE)}
    with open(binary, "rb") as f:
        if f.read(5)[4:] == b"\x02":  # ELFCLASS64
            env["QEMU_RESERVED_VA"] = hex(QEMU_GUEST_SPAN)
    return env


def guest_memory(pid):
    """(Rss, Anonymous) in KiB of the guest's own mappings in the qemu
    process pid, started with qemu_env."""
    lo, hi = QEMU_GUEST_BASE, QEMU_GUEST_BASE + QEMU_GUEST_SPAN
    rss = anon = 0
    inside = False
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split(None, 1)[0]
            if not head.endswith(":"):  # a mapping's first line
                start, end = (int(x, 16) for x in head.split("-"))
                if start < hi and end > lo and not (start >= lo and end <= hi):
                    raise RuntimeError("host mapping %s crosses the guest's "
                                       "range" % head)
                inside = start >= lo and end <= hi
            elif inside and head == "Rss:":
                rss += int(line.split()[1])
            elif inside and head == "Anonymous:":
                anon += int(line.split()[1])
    return rss, anon


def cold_start(kelod, env, seconds, memory=process_memory):
    """Starts kelod with an empty package root against a vendor serving the
    plug-in, times it to a running plug-in, leaves it idle for seconds and
    returns (start seconds, resident KiB, anonymous KiB as memory(pid) gives
    them, the package, the process's VmRSS KiB)."""
    procs = Procs()
    saved = os.environ.get("KELOD_BIN")
    try:
        shutil.rmtree(PKG_ROOT, ignore_errors=True)
        vendor = Vendor(procs, directory=SCRATCH + "/vendor-cold")
        vendor.serve_package(version="1.0")
        os.environ["KELOD_BIN"] = kelod
        start = time.perf_counter()
        d = harness.Daemon(["-pkg", PKG_ROOT, "-port", str(PORT)], env=env)
        procs.daemons.append(d)
        wait_for(lambda: _answers() and b'"msg":"running"' in get("/api"),
                 60, "the plug-in to run")
        took = time.perf_counter() - start
        time.sleep(seconds)
        rss, anon = memory(d.pid)
        pkg = SCRATCH + "/cold.tar.gz"
        shutil.copy(vendor.dir + "/kelo.tar.gz", pkg)
        return took, rss, anon, pkg, status_field(d.pid, "VmRSS")
    finally:
        if saved is None:
            os.environ.pop("KELOD_BIN", None)
        else:
            os.environ["KELOD_BIN"] = saved
        procs.close()
        end_plugins()


def unpack_reference(pkg):
    """md5sum of the package and tar's unpacking of it, as whole processes."""
    out = SCRATCH + "/unpacked"
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    took = timed(["md5sum", pkg])[0] + timed(["tar", "-xzf", pkg, "-C", out])[0]
    shutil.rmtree(out, ignore_errors=True)
    return took


def api_beside_pgrep(kelod, bench_bin, env):
    """Median /api latency of kelod with a running plug-in beside one spawn
    of `pgrep -f` (found on env's PATH) by the same build's kelod_bench."""
    procs = Procs()
    saved = os.environ.get("KELOD_BIN")
    try:
        shutil.rmtree(PKG_ROOT, ignore_errors=True)
        vendor = Vendor(procs, directory=SCRATCH + "/vendor-api")
        vendor.serve_package(version="1.0")
        os.environ["KELOD_BIN"] = kelod
        d = harness.Daemon(["-pkg", PKG_ROOT, "-port", str(PORT)], env=env)
        procs.daemons.append(d)
        wait_for(lambda: _answers() and b'"msg":"running"' in get("/api"),
                 60, "the plug-in to run")
        took = median_of(lambda: _timed_get("/api"), 11 * REPEAT)
        out = subprocess.run(
            [bench_bin, "spawn", "300", "1", PLUGIN_PATTERN], check=True,
            capture_output=True, text=True,
            env=dict(os.environ, **env)).stdout
        return took, float(out.split()[0]) / 1e6
    finally:
        if saved is None:
            os.environ.pop("KELOD_BIN", None)
        else:
            os.environ["KELOD_BIN"] = saved
        procs.close()
        end_plugins()


def bench_static(kelod, static_kelod, static_bench_bin):
    """The static router build beside the development build."""
    heading("static router build (%s) beside the dynamic one (%s)"
            % (static_kelod, kelod))
    for entry in os.environ.get("KELOD_ROUTER_BINS", "").split():
        arch, path = entry.split("=", 1)
        row("stripped size, " + arch, fmt_kib(os.path.getsize(path) / 1024),
            "", None, "<= 2.50 MiB")
    stripped = SCRATCH + "/kelod.stripped"
    subprocess.run(["strip", "-o", stripped, kelod], check=True)
    dyn_size = os.path.getsize(stripped)
    os.remove(stripped)
    row("stripped size, x86_64 static",
        fmt_kib(os.path.getsize(static_kelod) / 1024),
        "dynamic " + fmt_kib(dyn_size / 1024),
        os.path.getsize(static_kelod) / dyn_size, "<= 2.50 MiB")

    busybox_env = {"PATH": busybox_dir() + ":" + os.environ["PATH"]}
    idle = min(IDLE_SECONDS, 10)
    runs = {}
    for name, binary, env in (("dynamic", kelod, {}),
                              ("static", static_kelod, busybox_env)):
        runs[name] = [cold_start(binary, env, idle) for _ in range(3)]
    # Memory of the last run of each; start time the median of three.
    _, d_rss, d_anon, _, _ = runs["dynamic"][-1]
    _, s_rss, s_anon, pkg, _ = runs["static"][-1]
    row("idle RSS after %d s" % idle, fmt_kib(s_rss), "dynamic " +
        fmt_kib(d_rss), s_rss / d_rss, "<= 6.00 MiB")
    row("idle Anonymous after %d s" % idle, fmt_kib(s_anon), "dynamic " +
        fmt_kib(d_anon), s_anon / d_anon, "<= 1.00 MiB")
    s_start = statistics.median(r[0] for r in runs["static"])
    d_start = statistics.median(r[0] for r in runs["dynamic"])
    ref = median_of(lambda: unpack_reference(pkg))
    row("cold start to running plug-in", fmt_time(s_start),
        "md5sum+tar " + fmt_time(ref), s_start / ref)
    row("cold start, dynamic build", fmt_time(d_start),
        "md5sum+tar " + fmt_time(ref), d_start / ref)
    took, floor = api_beside_pgrep(static_kelod, static_bench_bin, busybox_env)
    row("/api median latency, static", fmt_time(took),
        "busybox pgrep " + fmt_time(floor), took / floor, "<= 1.3x")
    bench_log_view(static_bench_bin, ", static build")
    bench_md5(static_bench_bin, ", static build",
              os.environ.get("BENCH_BUSYBOX", "/bin/busybox"))
    bench_download(static_bench_bin, ", static build")


def bench_size(kelod):
    heading("binary size")
    stripped = SCRATCH + "/kelod.stripped"
    subprocess.run(["strip", "-o", stripped, kelod], check=True)
    size = os.path.getsize(stripped)
    os.remove(stripped)
    row("stripped kelod", "%.0f KiB" % (size / 1024),
        "unstripped %.0f KiB" % (os.path.getsize(kelod) / 1024),
        size / os.path.getsize(kelod))


def bench_arch_daemon(arch, kelod, bench_bin, busybox, cpu):
    """The daemon of a router CPU's build under qemu-user, started through
    binfmt_misc as the busybox applets it runs are: its idle memory (the
    guest's own, see guest_memory) and /api beside one busybox pgrep spawn
    by the same build's kelod_bench, both under the same qemu."""
    heading("kelod of the %s build under qemu-user (QEMU_CPU=%s), with the "
            "same CPU's busybox pgrep" % (arch, cpu))
    env = qemu_env(cpu, kelod)
    env["PATH"] = busybox_dir(busybox) + ":" + os.environ["PATH"]
    idle = min(IDLE_SECONDS, 10)
    _, rss, anon, _, host_rss = cold_start(kelod, env, idle, guest_memory)
    row("idle guest RSS after %d s" % idle, fmt_kib(rss),
        "all of qemu " + fmt_kib(host_rss), None, "<= 6.00 MiB")
    row("idle guest Anonymous after %d s" % idle, fmt_kib(anon), "", None,
        "<= 1.00 MiB")
    took, floor = api_beside_pgrep(kelod, bench_bin, env)
    row("/api median latency", fmt_time(took),
        "busybox pgrep " + fmt_time(floor), took / floor, "<= 1.3x")


def main_arch(arch):
    """One router CPU's build under qemu beside its busybox."""
    qemu = os.environ["KELOD_ARCH_QEMU"].split()
    bench_bin = os.environ["KELOD_ARCH_BENCH_BIN"]
    busybox = os.environ["KELOD_ARCH_BUSYBOX"]
    print("kelod benchmarks of the %s router build under `%s`, load average %s"
          % (arch, " ".join([os.path.basename(qemu[0])] + qemu[1:]),
             " ".join("%.1f" % x for x in os.getloadavg())))
    bench_arch_daemon(arch, os.environ["KELOD_ARCH_BIN"], bench_bin, busybox,
                      os.environ["KELOD_ARCH_CPU"])
    bench_md5(bench_bin, ", %s" % arch, busybox, qemu,
              env_int("BENCH_ARCH_MD5_MIB", 64))
    bench_log_view(bench_bin, ", %s" % arch, qemu + [busybox, "wc"], qemu,
                   [int(x) for x in os.environ.get(
                       "BENCH_ARCH_LOG_VIEW_MIB", "1 10").split()])


def main():
    if not harness.in_sandbox():
        sys.exit("run inside tests/sandbox/run-in-sandbox")
    if os.environ.get("KELOD_ARCH"):
        os.makedirs(SCRATCH, exist_ok=True)
        try:
            main_arch(os.environ["KELOD_ARCH"])
        finally:
            shutil.rmtree(SCRATCH, ignore_errors=True)
        return
    kelod = harness.kelod_bin()
    bench_bin = os.environ["KELOD_BENCH_BIN"]
    os.makedirs(SCRATCH, exist_ok=True)
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                if l.startswith("model name")), platform.machine())
    print("kelod benchmarks: %s, %s, %d CPUs, Linux %s, load average %s"
          % (kelod, cpu, os.cpu_count(), platform.release(),
             " ".join("%.1f" % x for x in os.getloadavg())))

    procs = Procs()
    try:
        vendor = Vendor(procs, directory=SCRATCH + "/vendor-up")
        vendor.serve_package(version="1.0")
        d = procs.start_kelod("-pkg", PKG_ROOT, "-port", str(PORT))
        wait_for(lambda: _answers() and b'"msg":"running"' in get("/api"),
                 30, "the plug-in to run")
        bench_api()
        bench_idle(d)
        d.kill()
        bench_pages(procs)
    finally:
        procs.close()
        end_plugins()
    bench_log()
    bench_log_view(bench_bin)
    bench_md5(bench_bin)
    bench_download(bench_bin)
    bench_size(kelod)
    if os.environ.get("KELOD_STATIC_BIN"):
        bench_static(kelod, os.environ["KELOD_STATIC_BIN"],
                     os.environ["KELOD_STATIC_BENCH_BIN"])
    shutil.rmtree(SCRATCH, ignore_errors=True)
    shutil.rmtree("/tmp/kelo", ignore_errors=True)


if __name__ == "__main__":
    main()
