#include "core/paths.h"

#include <gtest/gtest.h>

namespace kelod {
namespace {

TEST(PackagePaths, CachePathsJoinedRunLogConcatenated) {
  const struct {
    const char* root;
    const char* cacheDir;
    const char* runLog;
  } cases[] = {
      {"/root/.pkg/kelo", "/root/.pkg/kelo/app/cache",
       "/root/.pkg/kelo/log/run.log"},
      // A trailing or doubled separator is cleaned out of the cache paths
      // only; the run log keeps the root's text as it is.
      {"/root/.pkg/kelo/", "/root/.pkg/kelo/app/cache",
       "/root/.pkg/kelo//log/run.log"},
      {"/root//.pkg/./kelo", "/root/.pkg/kelo/app/cache",
       "/root//.pkg/./kelo/log/run.log"},
      {"/", "/app/cache", "//log/run.log"},
      {"pkg/../kelo", "kelo/app/cache", "pkg/../kelo/log/run.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    packagePaths p = packagePathsUnder(c.root);
    EXPECT_EQ(p.cacheDir, c.cacheDir);
    EXPECT_EQ(p.package, std::string(c.cacheDir) + "/kelo.tar.gz");
    EXPECT_EQ(p.md5File, std::string(c.cacheDir) + "/kelo.tar.gz.md5");
    EXPECT_EQ(p.cachedActivate, std::string(c.cacheDir) + "/activate_status");
    EXPECT_EQ(p.runLog, c.runLog);
  }
}

}  // namespace
}  // namespace kelod
