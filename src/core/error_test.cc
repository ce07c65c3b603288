#include "core/error.h"

#include <cerrno>
#include <gtest/gtest.h>

#include <string>

namespace kelod {
namespace {

TEST(ResultValue, OfAnErrorEndsTheProcessInEveryBuild) {
  // The release build compiles assert out; asking an error for its value
  // must still stop rather than hand on an empty value.
  Result<std::string> failed = Error::make("open /x: No such file");
  EXPECT_DEATH((void)failed.value(),
               "kelod: fatal: value of an error: open /x: No such file");
  const Result<long> constFailed = Error::make("no pid");
  EXPECT_DEATH((void)constFailed.value(), "value of an error: no pid");
  Result<long> fine = 42L;
  EXPECT_EQ(fine.value(), 42);
}

// The texts are glibc's on every C library: messages (and the tests that
// read them) are the same on a router's musl build.
TEST(ErrnoText, GlibcWordingEverywhere) {
  const struct {
    int errnum;
    const char* want;
  } cases[] = {
      {EADDRINUSE, "Address already in use"},
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
      {ENOSPC, "No space left on device"},
      {EMFILE, "Too many open files"},
      {ECONNREFUSED, "Connection refused"},
      {EAGAIN, "Resource temporarily unavailable"},
      {ETIMEDOUT, "Connection timed out"},
  };
  for (const auto& c : cases) EXPECT_EQ(errnoText(c.errnum), c.want) << c.errnum;
  EXPECT_EQ(Error::sys("listen tcp :7615: bind", "", EADDRINUSE).message(),
            "listen tcp :7615: bind: Address already in use");
  EXPECT_FALSE(errnoText(100000).empty());
}

}  // namespace
}  // namespace kelod
