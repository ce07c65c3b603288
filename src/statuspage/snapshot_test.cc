/*
 * Checks the status snapshot from its helpers up to the whole. The version parser and
 * buildSnapshot run on tables of made-up inputs, which fix combinations of pids, configuration and
 * serial that the test machine need not be in. The last test gathers from the real machine, so it
 * compares values only where they follow from the constructed state or the test process, and
 * elsewhere checks the kind or a relation.
 */
#include "statuspage/snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <regex>

#include "core/state.h"

namespace kelod {
namespace {

// The key must stand at the very start of a line, in lower case, with "=" right after it:
// "versions=2" fails at the "s", while "version==3" matches and leaves "=3". The carriage return
// and the spaces in the rows show that nothing is trimmed.
TEST(LastVersionLine, TheLastVersionLineWins) {
  const struct {
    const char* conf;
    // The fallback, returned when no line matches; a matching line with an empty rest still
    // replaces it.
    const char* copied;
    const char* want;
  } cases[] = {
      {"", "0.9", "0.9"},
      {"version=1.2.3\n", "", "1.2.3"},
      {"version=1.2.3\nport=1\nversion=1.2.4\n", "0.9", "1.2.4"},
      {"version=1.2.3\nversion=", "0.9", ""},
      {"version=1.2.3\r\n", "", "1.2.3\r"},
      {" version=1.2.3\nVersion=2\nversion 3\n", "0.9", "0.9"},
      {"version= 1 \n", "", " 1 "},
      {"versions=2\nversion==3", "", "=3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lastVersionLine(c.conf, c.copied), c.want) << c.conf;
  }
}

TEST(ClockTime, HoursMinutesSeconds) {
  // regex_match has to cover the whole text, so a trailing newline or a one-digit hour fails.
  EXPECT_TRUE(std::regex_match(clockTime(), std::regex("\\d\\d:\\d\\d:\\d\\d")))
      << clockTime();
}

TEST(BuildSnapshot, PidVersionAndSerialRules) {
  const char* kMAC = "02:11:22:33:44:55";     // the LAN MAC probe's
  const char* kSerial = "02:aa:bb:cc:dd:ee";  // the serial file's
  using opt = std::optional<std::string>;
  const struct {
    const char* name;
    // A found pid wins over the launched one: 42 and 7 show 42, 0 and 7 show 7.
    long found, launched;
    // nullopt means the configuration was not read, and copiedVer is then expected back.
    opt conf;
    const char* copiedVer;
    const char* serial;
    const char* mac;
    long long pid;
    bool running;
    const char* ver;
    const char* sn;
  } cases[] = {
      {"before the first launch", 0, 0, std::nullopt, "", "", kMAC, 0, false,
       "", kMAC},
      {"lookup finds the plug-in", 42, 7, "version=1.2.3\nversion=1.2.4\n",
       "0.9", "", kMAC, 42, true, "1.2.4", kMAC},
      {"plug-in gone, last launch shown", 0, 7, "version=2\n", "1", kSerial,
       kMAC, 7, true, "2", kSerial},
      {"none found, configuration unreadable: last launch and its version",
       0, 7, std::nullopt, "1.0", "", "", 7, true, "1.0", ""},
      {"configuration unreadable keeps the copy", 42, 7, std::nullopt, "1.0",
       kSerial, "", 42, true, "1.0", kSerial},
      {"a leftover found before the first launch", 42, 0, "version=3\n", "",
       "", kMAC, 42, true, "3", kMAC},
      {"last version line empty", 42, 7, "version=1\nversion=", "1.0", "",
       kMAC, 42, true, "", kMAC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snapshotInputs in;
    in.copied.kelopluginPID = c.launched;
    in.copied.ver = c.copiedVer;
    in.foundPID = c.found;
    in.conf = c.conf;
    in.lanMAC = c.mac;
    in.binding.serial = c.serial;
    statusSnapshot s = buildSnapshot(in);
    // std::get throws when the variant holds another kind, so the type is checked along with the
    // value. A missing key would be inserted as false, the variant's first kind, and throw here as
    // well.
    EXPECT_EQ(std::get<long long>(s["keloplugin_pid"]), c.pid);
    EXPECT_EQ(std::get<bool>(s["running"]), c.running);
    EXPECT_EQ(std::get<bool>(s["starting"]), !c.running);
    EXPECT_EQ(std::get<std::string>(s["ver"]), c.ver);
    EXPECT_EQ(std::get<std::string>(s["sn"]), c.sn);
  }
}

TEST(Snapshot, TwelveKeysOfTheirKinds) {
  state st("x86_64", "sn-at-start", "192.168.1.1", "/nonexistent/pkg");
  statusSnapshot s = snapshot(st);
  std::vector<std::string> keys;
  for (const auto& kv : s) keys.push_back(kv.first);
  // The map iterates in key order, so one comparison catches a missing, extra or renamed key. It
  // has to precede the lookups below, since operator[] adds keys that are absent.
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "bound", "kelod_pid",
                                            "kelod_running", "keloplugin_pid",
                                            "lan_ip", "msg", "running", "sn",
                                            "starting", "timestamp", "ver"}));
  EXPECT_EQ(std::get<std::string>(s["arch"]), "x86_64");
  EXPECT_EQ(std::get<std::string>(s["lan_ip"]), "192.168.1.1");
  EXPECT_EQ(std::get<std::string>(s["msg"]), "initializing");
  EXPECT_EQ(std::get<long long>(s["kelod_pid"]), ::getpid());
  EXPECT_TRUE(std::get<bool>(s["kelod_running"]));
  // Holds whether or not a plug-in runs on the test machine.
  EXPECT_NE(std::get<bool>(s["running"]), std::get<bool>(s["starting"]));
  // Binding and serial depend on the machine, so just their kinds are checked.
  EXPECT_TRUE(std::holds_alternative<bool>(s["bound"]));
  EXPECT_TRUE(std::holds_alternative<std::string>(s["sn"]));
}

}  // namespace
}  // namespace kelod
