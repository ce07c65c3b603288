"""SIGTERM while the supervision loop is busy: in a download, in a reset of a
plug-in that ignores SIGINT, in a hot reload. kelod exits 0 and leaves no
plug-in running, whatever the loop was doing."""

import os
import signal
import socket
import threading
import time

from soak import (PACKAGE, UNINSTALL_FLAG, UPDATE_FLAG, CacheCase,
                  download_file_size, harness, md5_of, supervision, touch,
                  wait_no_plugins)
from supervision import signals_received, wait_until


class SlowUpload:
    """A POST to the status port whose body trickles in, so that a request is
    in progress for as long as it lasts: the shutdown waits its 3 seconds
    for it."""

    def __init__(self, case, port=supervision.PORT):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        case.addCleanup(self.sock.close)
        self.sock.sendall(b"POST /api HTTP/1.1\r\nHost: router\r\n"
                          b"Content-Length: 1000000\r\n\r\n")
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._trickle, daemon=True)
        self.thread.start()
        case.addCleanup(self.stop.set)

    def _trickle(self):
        while not self.stop.wait(0.1):
            try:
                self.sock.sendall(b"x" * 16)
            except OSError:
                return


class Shutdown(CacheCase):
    def assertOrderlyExit(self, d, within=10):
        began = time.monotonic()
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(within), 0)
        print("exit %.1f s after SIGTERM" % (time.monotonic() - began))
        self.assertEqual(wait_no_plugins(5), [], "plug-ins left running")

    def test_sigterm_during_a_stalled_first_download(self):
        self.serve("big", big=True, fault="stall", cut=64 << 10)
        d = self.start_daemon()
        wait_until(lambda: download_file_size() >= 64 << 10, 15, "the stalled download")
        self.assertOrderlyExit(d)
        self.assertFalse(os.path.exists(PACKAGE))

    def test_sigterm_during_a_slow_hot_reload_download(self):
        old = self.serve("old")
        d = self.start_daemon()
        pid = self.wait_running(d)
        self.serve("big", big=True, rate=128 << 10)
        touch(UPDATE_FLAG)
        wait_until(lambda: download_file_size() > 0, 10, "the download")
        self.assertOrderlyExit(d)
        self.assertIn(("TERM", str(pid)), signals_received())
        self.assertEqual(md5_of(PACKAGE), old)

    def test_sigterm_during_a_hot_reload_relaunch(self):
        self.serve("old")
        d = self.start_daemon()
        self.wait_running(d)
        mark = len(d.lines())
        touch(UPDATE_FLAG)
        # The loop now terminates the plug-in, waits half a second and
        # launches it again.
        d.wait_for_line(r"^kelod: cache already up-to-date", 10, start=mark)
        self.assertOrderlyExit(d)

    def test_sigterm_during_a_reset(self):
        # The plug-in ignores SIGINT, so the reset waits three seconds for it
        # before it kills it and launches it again; SIGTERM comes at points
        # along that way.
        for delay in (0.2, 1.5, 2.9):
            with self.subTest(delay=delay):
                self.serve("old", behaviour="ignore-int\n")
                d = self.start_daemon()
                self.wait_running(d)
                mark = len(d.lines())
                touch(UNINSTALL_FLAG)
                d.wait_for_line(r"^kelod: cloud uninstall flag detected", 10,
                                start=mark)
                time.sleep(delay)
                self.assertOrderlyExit(d)

    def test_relaunch_while_the_server_drains(self):
        # SIGTERM while a hot reload downloads or a reset waits for the
        # plug-in, with a request in progress: the shutdown terminates the
        # plug-in and waits up to 3 s for the request, and the action ends
        # in that time with a launch. No plug-in may outlive kelod.
        cases = [
            # (what, plug-in behaviour, the action's flag)
            ("hot reload", None, UPDATE_FLAG),
            ("reset", "ignore-int\n", UNINSTALL_FLAG),
        ]
        for what, behaviour, flag in cases:
            with self.subTest(what):
                self.serve(what, behaviour=behaviour)
                d = self.start_daemon()
                self.wait_running(d)
                # A MiB at 400 KiB/s: the download ends about 2.5 s after it
                # starts, after the shutdown's wait for the loop (2 s). The
                # reset relaunches 3 s after it began.
                self.serve("big", big=True, rate=400 << 10)
                mark = len(d.lines())
                touch(flag)
                d.wait_for_line(r"^kelod: (downloading keloplugin|cloud "
                                r"uninstall flag detected)", 10, start=mark)
                SlowUpload(self)
                self.assertOrderlyExit(d)


if __name__ == "__main__":
    harness.main()
