/*
 * Checks md5sumFile against known digests and against the system's error texts for open and read.
 * Each test works in a temporary directory of its own, made before it and removed after it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "cache/cache.h"
#include "core/fs.h"

namespace kelod {
namespace {

class Md5SumFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/kelod-md5-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { removeAll(dir_); }
  std::string dir_;
};

TEST_F(Md5SumFile, KnownDigests) {
  // The million-byte case is larger than the 64 KiB read buffer, so its digest needs at least 16
  // updates.
  const struct {
    std::string data;
    const char* want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog",
       "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  std::string path = dir_ + "/f";
  for (const auto& c : cases) {
    ASSERT_FALSE(writeFile(path, c.data, 0644));
    Result<std::string> sum = md5sumFile(path);
    ASSERT_TRUE(sum.ok()) << sum.error().message();
    EXPECT_EQ(sum.value(), c.want) << c.data.size() << " bytes";
  }
}

TEST_F(Md5SumFile, PlatformErrorsPassThrough) {
  Result<std::string> missing = md5sumFile(dir_ + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + dir_ + "/none: No such file or directory");
  // A directory can be opened read-only, so the failure comes from the first read and the message
  // starts with "read".
  Result<std::string> dir = md5sumFile(dir_);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "read " + dir_ + ": Is a directory");
}

}  // namespace
}  // namespace kelod
