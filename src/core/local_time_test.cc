#include "core/local_time.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace kelod {
namespace {

TEST(ParseRouterTZ, TakesTheFirstLineTrimmed) {
  const struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"CST-8\n", "CST-8"},
      {"  EST5EDT,M3.2.0,M11.1.0  \r\n", "EST5EDT,M3.2.0,M11.1.0"},
      {"<+0330>-3:30\nUTC\n", "<+0330>-3:30"},
      {"UTC", "UTC"},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"   \nCST-8\n", std::nullopt},  // the zone is the first line only
      {"CST-8\x01", std::nullopt},
      {std::string("CST\0-8", 6), std::nullopt},
      {"CST\xc2\xa0-8", std::nullopt},
      {std::string(129, 'A'), std::nullopt},
      {std::string(128, 'A'), std::string(128, 'A')},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRouterTZ(c.in), c.want) << c.in;
}

// Sets TZ as a test needs it and puts it back afterwards.
class SavedTZ {
 public:
  SavedTZ() {
    if (const char* tz = ::getenv("TZ")) saved_ = tz;
  }
  ~SavedTZ() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

std::string writeTemp(const std::string& content) {
  char path[] = "/tmp/kelod-tz-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  ::close(fd);
  return path;
}

TEST(UseRouterTimeZone, SetsTZOnlyWhenUnset) {
  SavedTZ saved;
  std::string file = writeTemp("CST-8\n");

  ::unsetenv("TZ");
  EXPECT_EQ(useRouterTimeZone(file.c_str()), "CST-8");
  ASSERT_NE(::getenv("TZ"), nullptr);
  EXPECT_STREQ(::getenv("TZ"), "CST-8");
  // Local time is now eight hours ahead of UTC.
  time_t t = 0;
  struct tm local;
  ASSERT_NE(::localtime_r(&t, &local), nullptr);
  EXPECT_EQ(local.tm_hour, 8);
  EXPECT_EQ(local.tm_gmtoff, 8 * 3600);

  // A zone the environment names wins over the file.
  ::setenv("TZ", "UTC0", 1);
  EXPECT_EQ(useRouterTimeZone(file.c_str()), std::nullopt);
  EXPECT_STREQ(::getenv("TZ"), "UTC0");

  // No file, or an empty one: TZ stays unset.
  ::unsetenv("TZ");
  EXPECT_EQ(useRouterTimeZone("/nonexistent/TZ"), std::nullopt);
  EXPECT_EQ(::getenv("TZ"), nullptr);
  std::string empty = writeTemp("\n");
  EXPECT_EQ(useRouterTimeZone(empty.c_str()), std::nullopt);
  EXPECT_EQ(::getenv("TZ"), nullptr);
  ::unlink(file.c_str());
  ::unlink(empty.c_str());
}

}  // namespace
}  // namespace kelod
