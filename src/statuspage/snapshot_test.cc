#include "statuspage/snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "core/state.h"

namespace kelod {
namespace {

TEST(LastVersionLine, TheLastVersionLineWins) {
  const struct {
    const char* conf;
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
  EXPECT_TRUE(std::regex_match(clockTime(), std::regex("\\d\\d:\\d\\d:\\d\\d")))
      << clockTime();
}

TEST(Snapshot, TwelveKeysOfTheirKinds) {
  state st("x86_64", "sn-at-start", "192.168.1.1", "/nonexistent/pkg");
  statusSnapshot s = st.snapshot();
  std::vector<std::string> keys;
  for (const auto& kv : s) keys.push_back(kv.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "bound", "kelod_pid",
                                            "kelod_running", "keloplugin_pid",
                                            "lan_ip", "msg", "running", "sn",
                                            "starting", "timestamp", "ver"}));
  EXPECT_EQ(std::get<std::string>(s["arch"]), "x86_64");
  EXPECT_EQ(std::get<std::string>(s["lan_ip"]), "192.168.1.1");
  EXPECT_EQ(std::get<std::string>(s["msg"]), "initializing");
  EXPECT_EQ(std::get<long long>(s["kelod_pid"]), ::getpid());
  EXPECT_TRUE(std::get<bool>(s["kelod_running"]));
  EXPECT_NE(std::get<bool>(s["running"]), std::get<bool>(s["starting"]));
  EXPECT_TRUE(std::holds_alternative<bool>(s["bound"]));
  EXPECT_TRUE(std::holds_alternative<std::string>(s["sn"]));
}

}  // namespace
}  // namespace kelod
