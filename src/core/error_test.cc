#include "core/error.h"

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

}  // namespace
}  // namespace kelod
