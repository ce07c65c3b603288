#!/usr/bin/env python3
"""The init script under OpenWrt's own procd, ubusd, logd and uci, in the
x86_64 router root (see openwrt.py), with the stand-in vendor service and
plug-in of the whole-daemon tests: enable and start at boot, what procd
lists, the system log and the run log, respawn after SIGKILL, a port
changed in UCI and reloaded, restart, stop, start, a bad port, disable.

Run as: run-in-router-root python3 tests/packaging/test_procd.py
"""
import datetime
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import openwrt  # noqa: E402
from openwrt import Procd, harness  # noqa: E402
import supervision  # noqa: E402
from supervision import plugin_processes, quiet_package  # noqa: E402

INIT = os.path.join(openwrt.SOURCE, "packaging", "openwrt", "kelod.init")
CONFIG = os.path.join(openwrt.SOURCE, "packaging", "openwrt", "kelod.config")
RUN_LOG = supervision.PKG_ROOT + "/log/run.log"
DATED = re.compile(r"^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                   r"(.*)$")


def run_log_texts():
  """The run log's lines without their dates; fails on an undated line."""
  try:
    with open(RUN_LOG) as f:
      lines = f.read().splitlines()
  except FileNotFoundError:
    return []
  texts = []
  for line in lines:
    m = DATED.match(line)
    assert m, "undated run-log line %r" % line
    texts.append(m.group(1))
  return texts


class UnderProcd(supervision.SupervisionCase):

  def setUp(self):
    super().setUp()
    root = openwrt.ROOT
    openwrt.setup_root()
    harness.remove_path(root + "/etc/rc.d/S99kelod")
    harness.remove_path(root + "/etc/rc.d/K10kelod")
    for src, dst, mode in ((INIT, "etc/init.d/kelod", 0o755),
                           (CONFIG, "etc/config/kelod", 0o644)):
      with open(src, "rb") as f, open(os.path.join(root, dst), "wb") as g:
        g.write(f.read())
      os.chmod(os.path.join(root, dst), mode)
    self.vendor.serve_package(**quiet_package())

  def test_service_lifecycle(self):
    procd = Procd(self)
    procd.run("/etc/init.d/kelod", "enable")
    for link in ("S99kelod", "K10kelod"):
      self.assertEqual(os.readlink(openwrt.ROOT + "/etc/rc.d/" + link),
                       "../init.d/kelod")
    procd.run("/etc/init.d/kelod", "enabled")

    # Enabled: the next boot starts it.
    harness._kill_and_reap(procd.unshare)
    procd = Procd(self)
    first = procd.running_kelod(7615)
    inst = procd.instance()
    self.assertEqual(inst["command"][-4:],
                     ["-pkg", supervision.PKG_ROOT, "-port", "7615"])
    self.assertEqual(inst["respawn"],
                     {"threshold": 3600, "timeout": 5, "retry": 5})
    self.assertEqual(inst["term_timeout"], 10)
    line = "kelod: status page on http://0.0.0.0:7615/"
    procd.wait(lambda: line in procd.logread(), 10, "kelod in logread")
    self.assertIn(line, run_log_texts())

    # Killed outright: procd starts it again, and the new kelod stops the
    # plug-in the old one left before it starts its own.
    plugin = plugin_processes()
    os.kill(first, signal.SIGKILL)
    procd.wait(lambda: not os.path.exists("/proc/%d" % first), 5,
               "kelod to die")
    self.assertEqual(plugin_processes(), plugin)  # outlives kelod
    second = procd.running_kelod(7615, other_than=first)
    self.assertNotEqual(plugin_processes(), plugin)

    # Another port in UCI, then the event that `reload_config` sends.
    procd.run("uci", "set", "kelod.main.port=7616")
    procd.run("uci", "commit", "kelod")
    procd.run("ubus", "call", "service", "event",
              '{"type":"config.change","data":{"package":"kelod"}}')
    third = procd.running_kelod(7616, other_than=second)
    self.assertFalse(openwrt.answers(7615))

    procd.run("/etc/init.d/kelod", "restart")
    fourth = procd.running_kelod(7616, other_than=third)

    procd.run("/etc/init.d/kelod", "stop")
    procd.wait(lambda: procd.kelod_pid() == 0 and not plugin_processes(), 15,
               "kelod and its plug-in to stop")
    self.assertFalse(os.path.exists("/proc/%d" % fourth))
    procd.wait(lambda: "kelod: shutting down" in procd.logread(), 10,
               "the shutdown line in logread")
    texts = run_log_texts()
    self.assertEqual(texts.count("kelod: shutting down"), 3, texts)
    # Started at boot and by the respawn on 7615, then twice on 7616.
    self.assertEqual(texts.count(line), 2, texts)

    procd.run("/etc/init.d/kelod", "start")
    procd.running_kelod(7616, other_than=fourth)

    # A port kelod cannot use: the running kelod stops, nothing starts, and
    # the log says why.
    procd.run("uci", "set", "kelod.main.port=http")
    procd.run("uci", "commit", "kelod")
    procd.run("/etc/init.d/kelod", "start", check=False)
    procd.wait(lambda: "kelod.main.port 'http' is no port number"
               in procd.logread(), 10, "the complaint in logread")
    procd.wait(lambda: procd.kelod_pid() == 0 and not plugin_processes(), 15,
               "kelod and its plug-in to stop")

    procd.run("/etc/init.d/kelod", "disable")
    self.assertFalse(os.path.lexists(openwrt.ROOT + "/etc/rc.d/S99kelod"))
    self.assertFalse(os.path.lexists(openwrt.ROOT + "/etc/rc.d/K10kelod"))
    self.assertNotEqual(procd.run("/etc/init.d/kelod", "enabled",
                                  check=False).returncode, 0)


  def test_local_time_follows_the_system_zone(self):
    # The router's zone, as its system service leaves it: in the system
    # configuration and in /etc/TZ, which the root's busybox (musl) does
    # not read by itself.
    root = openwrt.ROOT
    self.set_zone("CST-8")
    procd = Procd(self)
    procd.run("/etc/init.d/kelod", "start")
    first = procd.running_kelod()
    self.check_local_time(procd, first, "CST-8", 8)

    # Another zone set in the web interface: its configuration committed,
    # /etc/TZ rewritten, the change announced. kelod restarts with it.
    self.set_zone("JST-9")
    procd.run("ubus", "call", "service", "event",
              '{"type":"config.change","data":{"package":"system"}}')
    second = procd.running_kelod(other_than=first)
    self.check_local_time(procd, second, "JST-9", 9)

    # The same zone announced again: kelod goes on.
    procd.run("ubus", "call", "service", "event",
              '{"type":"config.change","data":{"package":"system"}}')
    time.sleep(3)
    self.assertEqual(procd.kelod_pid(), second)
    self.assertTrue(os.path.exists(root + "/etc/TZ"))

  def set_zone(self, zone):
    root = openwrt.ROOT
    with open(root + "/etc/config/system", "w") as f:
      f.write("config system\n\toption hostname 'OpenWrt'\n"
              "\toption timezone '%s'\n" % zone)
    with open(root + "/etc/TZ", "w") as f:
      f.write(zone + "\n")
    self.addCleanup(harness.remove_path, root + "/etc/TZ")

  def check_local_time(self, procd, pid, zone, hours):
    """kelod (PID) has ZONE, its clock and the run log's stamps of its
    lines are UTC + HOURS."""
    local = lambda: (datetime.datetime.now(datetime.timezone.utc)
                     .replace(tzinfo=None) + datetime.timedelta(hours=hours))
    shown = datetime.datetime.strptime(supervision.api()["timestamp"],
                                       "%H:%M:%S")
    now = local()
    apart = abs((shown.hour * 3600 + shown.minute * 60 + shown.second)
                - (now.hour * 3600 + now.minute * 60 + now.second))
    self.assertLessEqual(min(apart, 86400 - apart), 5, shown)
    # The last "status page" line is this kelod's.
    with open(RUN_LOG) as f:
      stamps = [l[:19] for l in f.read().splitlines()
                if l.endswith("kelod: status page on http://0.0.0.0:7615/")]
    self.assertTrue(stamps)
    stamped = datetime.datetime.strptime(stamps[-1], "%Y-%m-%d %H:%M:%S")
    self.assertLessEqual(abs((stamped - local()).total_seconds()), 60,
                         "run-log stamp %s, local time %s" % (stamped, local()))
    with open("/proc/%d/environ" % pid, "rb") as f:
      self.assertIn(b"TZ=" + zone.encode(), f.read().split(b"\0"))


if __name__ == "__main__":
  openwrt.skip_unless_ready()
  harness.main()
