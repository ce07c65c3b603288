/*
 * Tests the identity probes from the inside out. The pure parsers run first, on tables of literal
 * tool output. FakeProbeEnv then gives the detect functions a temporary interface directory and
 * scripted tools, so that each fallback order can be followed through what is returned and, in
 * some tests, which commands ran. The last test calls the overloads without an argument, which use
 * the real interfaces and tools, and skips itself unless its environment variables are set.
 */
#include "identity/probes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <map>

#include "core/fs.h"
#include "core/strings.h"
#include "identity/probe_env.h"

namespace kelod {
namespace {

TEST(DefaultRouteSrc, FirstDefaultLineWithASrc) {
  const struct {
    const char* out;
    const char* want;
  } cases[] = {
      {"default via 10.0.2.2 dev wan src 10.0.2.15 \n", "10.0.2.15"},
      {"default via 192.168.0.1 dev wan\n"
       "default via 10.0.0.1 dev eth1 src 10.0.0.7\n",
       "10.0.0.7"},
      // A trailing "src" has nothing after it; the next line is tried.
      {"default via 192.168.0.1 dev wan src\n"
       "default dev eth1 src 10.0.0.8",
       "10.0.0.8"},
      {"10.0.2.0/24 dev wan src 10.0.2.15\n", ""},
      {" default via 1.2.3.4 src 5.6.7.8\n", ""},  // not at the line start
      {"defaultish src 1.1.1.1\n", "1.1.1.1"},     // seven characters match
      {"default via 1.2.3.4 dev wan\tsrc\t10.1.1.1\n", "10.1.1.1"},
      {"default via 1.2.3.4 dev wan source 10.1.1.1\n", ""},
      {"", ""},
      // busybox's ip: two blanks before "src", one after each line.
      {"default via 10.0.2.2 dev wan  src 10.0.2.15 \n"
       "10.0.2.0/24 dev wan scope link  src 10.0.2.15 \n"
       "192.168.1.0/24 dev br-lan scope link  src 192.168.1.1 \n",
       "10.0.2.15"},
      {"default via 10.0.2.2 dev wan \n"
       "10.0.2.0/24 dev wan scope link  src 10.0.2.15 \n"
       "192.168.1.0/24 dev lan1 scope link  src 192.168.1.1 \n",
       ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(defaultRouteSrc(c.out), c.want) << c.out;
}

// The marker includes its blank, which is why "inet6 " doesn't match. For "inet /24" the slash
// comes right after the marker and the result is empty, the same answer as for no address at all,
// so detectLANIP goes on to the next interface.
TEST(InetAddress, TextBeforeTheSlash) {
  const struct {
    const char* out;
    const char* want;
  } cases[] = {
      {"5: lan1: <BROADCAST,UP> mtu 1500\n"
       "    inet 192.168.1.1/24 brd 192.168.1.255 scope global lan1\n"
       "    inet 192.168.2.1/24 scope global lan1\n",
       "192.168.1.1"},
      {"5: lan1: <BROADCAST> mtu 1500\n", ""},
      {"    inet 10.0.0.1 peer\n", ""},  // no "/" after "inet "
      {"    inet /24\n", ""},
      {"inet6 fe80::1/64\n", ""},
      // Not normalised: everything up to the first "/" is taken.
      {"inet 10.0.0.1 peer 10.0.0.2/32", "10.0.0.1 peer 10.0.0.2"},
      // busybox's ip: no "brd" and no state in the first line.
      {"2: br-lan: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500 qdisc noqueue "
       "qlen 1000\n"
       "    inet 192.168.1.1/24 scope global br-lan\n"
       "       valid_lft forever preferred_lft forever\n",
       "192.168.1.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(inetAddress(c.out), c.want) << c.out;
}

// The word must end in a blank: a line that stops right after the address gives the empty text,
// and so does a second blank directly after the marker. Unlike usableMAC, this parser lets the
// zero MAC through.
TEST(LinkEther, WordAfterMarker) {
  const struct {
    const char* out;
    const char* want;
  } cases[] = {
      {"3: lan1: <BROADCAST,UP> mtu 1500 qdisc noqueue state UP mode DEFAULT "
       "\\    link/ether 02:11:22:33:44:55 brd ff:ff:ff:ff:ff:ff\n",
       "02:11:22:33:44:55"},
      {"link/ether 00:00:00:00:00:00 brd", "00:00:00:00:00:00"},
      {"link/ether AA:BB brd", "AA:BB"},
      {"1: lo: <LOOPBACK> link/loopback 00:00:00:00:00:00 brd", ""},
      {"link/ether  brd", ""},
      {"link/ether 02:11:22:33:44:55", ""},  // no blank after it
      // busybox's ip -o: no state or mode; a tun device has no link/ether.
      {"2: lan1: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500 qdisc noqueue "
       "qlen 1000\\    link/ether 02:4b:45:4c:4f:01 brd ff:ff:ff:ff:ff:ff\n",
       "02:4b:45:4c:4f:01"},
      {"3: lan1: <POINTOPOINT,MULTICAST,NOARP> mtu 1500 qdisc noop qlen 500"
       "\\    link/[65534] \n",
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(linkEther(c.out), c.want) << c.out;
}

// Only the exact six-group zero text is refused, after trimming; letter case is kept as read.
TEST(UsableMAC, TrimmedAndNotZero) {
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      {"02:4b:45:4c:4f:01\n", "02:4b:45:4c:4f:01"},
      {"00:00:00:00:00:00\n", ""},
      {"00:00:00:00:00:01\n", "00:00:00:00:00:01"},
      {"  AA:BB:CC:DD:EE:FF \n", "AA:BB:CC:DD:EE:FF"},
      {"00:00:00:00\n", "00:00:00:00"},  // form is not checked
      {"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(usableMAC(c.file), c.want) << c.file;
}

// A made-up interface directory and tool, for the fallback orders.
class FakeProbeEnv : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "kelod-net-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    env_.netDir = tmpl;
    // The lambda looks in tools_ at each call, so a test can change a tool's answer between two
    // probes without setting env_.run again.
    env_.run = [this](const std::vector<std::string>& argv) {
      std::string cmd;
      // The words are joined with single blanks, so {"uname", "-m"} becomes "uname -m", the form
      // in which tool() takes its key.
      for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
      // Recorded before the lookup, so commands that no test scripted show up in ran_ too.
      ran_.push_back(cmd);
      auto it = tools_.find(cmd);
      if (it != tools_.end()) return it->second;
      // A command without a script acts like a tool that isn't installed: no output, and an error.
      return runResult{"", Error::make("exec: \"" + argv[0] + "\": not found")};
    };
  }
  void TearDown() override { removeAll(env_.netDir); }

  // The address is written exactly as given; callers add the line end themselves where they want
  // one.
  void addInterface(const std::string& name, const std::string& address) {
    std::string dir = joinPath({env_.netDir, name});
    ASSERT_FALSE(mkdirAll(dir, 0755));
    ASSERT_FALSE(writeFile(joinPath({dir, "address"}), address, 0644));
  }
  // A second call for the same command replaces the first. Output is kept even when err is set,
  // which lets a test tell the probes that use a failing tool's output from the one that discards
  // it.
  void tool(const std::string& cmd, std::string out,
            const char* err = nullptr) {
    tools_[cmd] = runResult{std::move(out), err ? Error::make(err) : Error()};
  }

  probeEnv env_;
  std::map<std::string, runResult> tools_;
  std::vector<std::string> ran_;
};

// A fixed name is passed over when its file is absent, empty or holds the zero MAC: with lan1 at
// zero and br-lan absent, br0 answers. In the scan row eth1 is created before eth0, yet eth0 wins,
// so the name order decides and not the order of creation.
TEST_F(FakeProbeEnv, SNFixedListThenScan) {
  const struct {
    std::vector<std::pair<std::string, std::string>> ifaces;
    const char* want;
  } cases[] = {
      {{{"br-lan", "02:00:00:00:00:02\n"}, {"br0", "02:00:00:00:00:03\n"}},
       "02:00:00:00:00:02"},
      {{{"lan1", "00:00:00:00:00:00\n"}, {"br0", "02:00:00:00:00:03\n"}},
       "02:00:00:00:00:03"},
      // Neither fixed name: ascending names, "lo" never taken.
      {{{"lo", "02:00:00:00:00:09\n"},
        {"eth1", "02:00:00:00:00:11\n"},
        {"eth0", "02:00:00:00:00:10\n"}},
       "02:00:00:00:00:10"},
      {{{"a0", "00:00:00:00:00:00\n"}, {"wan", "02:00:00:00:00:20\n"}},
       "02:00:00:00:00:20"},
      {{{"lan1", ""}, {"br-lan", "02:00:00:00:00:02\n"}}, "02:00:00:00:00:02"},
      {{{"lo", "02:00:00:00:00:09\n"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // The directory is rebuilt for each row, since an interface left from the row before could
    // answer first.
    removeAll(env_.netDir);
    ASSERT_FALSE(mkdirAll(env_.netDir, 0755));
    for (const auto& [name, addr] : c.ifaces) addInterface(name, addr);
    EXPECT_EQ(detectSN(env_), c.want) << c.ifaces.size() << " interfaces";
  }
  EXPECT_TRUE(ran_.empty()) << "detectSN runs no tool";
}

// Both the address reads and the directory listing fail here, and the probe still answers with the
// empty text.
TEST_F(FakeProbeEnv, SNWithoutInterfaceDirectory) {
  env_.netDir += "/missing";
  EXPECT_EQ(detectSN(env_), "");
}

TEST_F(FakeProbeEnv, LANIPRouteThenAddresses) {
  // Each step but the last yields nothing for a reason of its own: a default route without src, an
  // interface without inet, an inet with no address before the slash. br0 then answers although
  // its command reports a failure, because detectLANIP doesn't look at the error.
  tool("ip -4 route show", "default via 10.0.2.2 dev wan\n", "exit status 1");
  tool("ip -4 addr show lan1", "5: lan1: <BROADCAST> mtu 1500\n");
  tool("ip -4 addr show br-lan", "    inet /24\n");
  tool("ip -4 addr show br0",
       "    inet 192.168.8.1/24 brd 192.168.8.255 scope global br0\n",
       "exit status 1");
  EXPECT_EQ(detectLANIP(env_), "192.168.8.1");
  EXPECT_EQ(ran_, (std::vector<std::string>{
                      "ip -4 route show", "ip -4 addr show lan1",
                      "ip -4 addr show br-lan", "ip -4 addr show br0"}));

  tool("ip -4 route show", "default via 10.0.2.2 dev wan src 10.0.2.15\n",
       "exit status 2");
  // Cleared so that the count below covers the second probe alone: one command means that a route
  // with a src ends the search before any interface is asked.
  ran_.clear();
  EXPECT_EQ(detectLANIP(env_), "10.0.2.15");
  EXPECT_EQ(ran_.size(), 1u);

  tools_.clear();
  EXPECT_EQ(detectLANIP(env_), "");
}

TEST_F(FakeProbeEnv, LANMACFixedListThenIp) {
  const char* link =
      "3: lan1: <BROADCAST> mtu 1500 \\    link/ether 02:11:22:33:44:55 brd "
      "ff:ff:ff:ff:ff:ff\n";
  const struct {
    std::vector<std::pair<std::string, std::string>> ifaces;
    // The two br0 rows get the same link output and differ only in this error. detectLANMAC drops
    // the output of a failed command, unlike detectLANIP and detectArch.
    const char* ipErr;  // exit of `ip -o link show lan1`
    const char* want;
  } cases[] = {
      {{{"br-lan", "02:00:00:00:00:02\n"}, {"eth0", "02:00:00:00:00:04\n"}},
       nullptr,
       "02:00:00:00:00:02"},
      {{{"lan1", "00:00:00:00:00:00\n"}, {"enp0s1", "02:00:00:00:00:05\n"}},
       nullptr,
       "02:00:00:00:00:05"},
      // br0 is not on this list, and no scan follows: ip decides.
      {{{"br0", "02:00:00:00:00:03\n"}}, nullptr, "02:11:22:33:44:55"},
      {{{"br0", "02:00:00:00:00:03\n"}}, "exit status 1", ""},
  };
  for (const auto& c : cases) {
    removeAll(env_.netDir);
    ASSERT_FALSE(mkdirAll(env_.netDir, 0755));
    for (const auto& [name, addr] : c.ifaces) addInterface(name, addr);
    tool("ip -o link show lan1", link, c.ipErr);
    // The failure message reads the first interface, so a row needs at least one.
    EXPECT_EQ(detectLANMAC(env_), c.want) << c.ifaces.front().first;
  }
  // br0 from the last row is still in the directory, but it is not on the list, so without ip
  // nothing is left to answer.
  tools_.clear();
  EXPECT_EQ(detectLANMAC(env_), "") << "ip missing";
}

TEST_F(FakeProbeEnv, ArchKeepsOutputOfAFailingTool) {
  tool("uname -m", "x86_64\n");
  EXPECT_EQ(detectArch(env_), "x86_64");
  tool("uname -m", " mips \n", "exit status 1");
  EXPECT_EQ(detectArch(env_), "mips");
  tools_.clear();
  EXPECT_EQ(detectArch(env_), "");
}

// The probes on real interfaces: run by tests/daemon/test_probes.py inside
// router sandboxes, which name in KELOD_WANT_* what each one must find.
TEST(SandboxProbes, FindTheSandboxInterfaces) {
  const char* sandbox = std::getenv("SANDBOX");
  const char* sn = std::getenv("KELOD_WANT_SN");
  const char* ip = std::getenv("KELOD_WANT_LAN_IP");
  const char* mac = std::getenv("KELOD_WANT_LAN_MAC");
  // The null checks also protect the comparisons below, which can't take a null pointer. A
  // variable that is set but empty passes, and then demands an empty result.
  if (!sandbox || std::string_view(sandbox) != "1" || !sn || !ip || !mac) {
    GTEST_SKIP() << "only inside the router sandbox";
  }
  EXPECT_EQ(detectSN(), sn);
  EXPECT_EQ(detectLANIP(), ip);
  EXPECT_EQ(detectLANMAC(), mac);
}

}  // namespace
}  // namespace kelod
