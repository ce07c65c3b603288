#include "supervisor/launch.h"

#include <gtest/gtest.h>

namespace kelod {
namespace {

using namespace std::string_literals;

TEST(PackageCandidates, OnlyExactPkgPairs) {
  const struct {
    std::string cmdline;
    std::vector<std::string> want;
  } cases[] = {
      {"kelod\0-pkg\0/r\0"s, {"/r/app/cache/kelo.tar.gz"}},
      {"kelod\0-pkg\0/r/\0-port\0"s
       "1\0"s,
       {"/r/app/cache/kelo.tar.gz"}},
      {"kelod\0-pkg=/r\0"s, {}},
      {"kelod\0--pkg\0/r\0"s, {}},
      {"kelod\0-pkg\0"s, {}},
      {"kelod\0-pkg\0/a\0-pkg\0/b\0"s,
       {"/a/app/cache/kelo.tar.gz", "/b/app/cache/kelo.tar.gz"}},
  };
  for (const auto& c : cases) EXPECT_EQ(packageCandidates(c.cmdline), c.want);
}

TEST(FirstVersionLine, FirstLineUntrimmed) {
  const struct {
    const char* conf;
    std::optional<std::string> want;
  } cases[] = {
      {"log_level=info\nversion=1.2.3\nversion=9\n", "1.2.3"},
      {"version=\n", ""},
      {"version=1.0\r\n", "1.0\r"},
      {" version=1\nVersion=2\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(firstVersionLine(c.conf), c.want);
}

}  // namespace
}  // namespace kelod
