// Cache maintenance over real HTTPS against the stand-in vendor service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <thread>

#include "cache/cache.h"
#include "core/paths.h"
#include "core/state.h"
#include "core/strings.h"
#include "tests/support/vendor_fixture.h"

namespace kelod {
namespace {

using nlohmann::json;

// Spelled out in full because downloadLines compares whole log lines, while the control data names
// only the last part, kelo.tar.gz.
constexpr char kPackageURL[] = "https://dl.kelo.example/pkg/kelo.tar.gz";

// A fixed seed gives the same bytes in every run, so a failure can be repeated. The cast keeps the
// low 8 bits of each generated number.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// A file that can't be hashed gives an empty text, which equals no real MD5, so a comparison with
// one fails instead of stopping the test.
std::string md5Of(const std::string& path) {
  Result<std::string> sum = md5sumFile(path);
  return sum.ok() ? sum.value() : "";
}

// A read error comes back as text in angle brackets, so a failed comparison prints the reason.
std::string contents(const std::string& path) {
  Result<std::string> data = readFile(path);
  return data.ok() ? data.value() : "<" + data.error().message() + ">";
}

std::vector<std::string> entries(const std::string& dir) {
  Result<std::vector<std::string>> names = listDir(dir);
  return names.ok() ? names.value() : std::vector<std::string>{"<missing>"};
}

// A package root under the test's directory, two package versions A and B
// served from files, and the service naming B.
class CacheSandbox : public VendorSandboxTest {
 protected:
  void SetUp() override {
    VendorSandboxTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked for here before its members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    ::umask(022);
    root_ = dir_ + "/root";
    const packagePaths paths = packagePathsUnder(root_);
    cacheDir_ = paths.cacheDir;
    pkg_ = paths.package;
    md5_ = paths.md5File;
    // A has 307200 bytes and B 307217, with different seeds, so the two differ in both length and
    // content.
    dataA_ = randomBytes(300 * 1024, 1);
    dataB_ = randomBytes(300 * 1024 + 17, 2);
    ASSERT_FALSE(writeFile(dir_ + "/A", dataA_, 0644));
    ASSERT_FALSE(writeFile(dir_ + "/B", dataB_, 0644));
    // The expected MD5s come from md5sumFile itself, the function the cache uses;
    // FreshCacheIsCreatedAndFilled checks their form separately.
    md5A_ = md5Of(dir_ + "/A");
    md5B_ = md5Of(dir_ + "/B");
    // Must follow the hashing of B, since serve falls back to md5B_ when it is given no MD5.
    serve(packageB());
  }

  json packageB() const { return {{"file", dir_ + "/B"}}; }

  // The service names kelo.tar.gz with B's MD5 (or md5), and answers its
  // download with pkgAnswer.
  void serve(const json& pkgAnswer, const std::string& md5 = "") {
    json info = {{"package", "kelo.tar.gz"},
                 {"md5", md5.empty() ? md5B_ : md5}};
    // The key under packages has to be the same name as the package in info, or the download would
    // not get pkgAnswer.
    service_->setControl({{"info", {{"default", info}}},
                          {"packages", {{"kelo.tar.gz", pkgAnswer}}}});
  }

  // Package A cached with its side file, as after an earlier install.
  void cacheA() {
    // The ASSERT macros return only from this helper, which therefore has to be void.
    ASSERT_FALSE(mkdirAll(cacheDir_, 0755));
    ASSERT_FALSE(writeFile(pkg_, dataA_, 0644));
    ASSERT_FALSE(writeFile(md5_, md5A_, 0644));
  }

  // Element 0 is logged before the transfer starts and element 1 after the rename, so tests of
  // failures expect only the first.
  std::vector<std::string> downloadLines(const std::string& md5) const {
    return {"kelod: downloading keloplugin from " + std::string(kPackageURL) +
                " (md5=" + md5 + ")",
            "kelod: keloplugin downloaded and cached (md5=" + md5 + ")"};
  }

  // Replaces the contents of lines with what this one call logged, so a test can reuse the vector.
  // The error leaves the lambda by reference, since captureStderr returns the lines.
  Error ensure(std::vector<std::string>* lines) {
    state st("x86_64", "", "", root_);
    Error err;
    *lines =
        captureStderr([&] { err = ensurePlugin(st.arch, cacheDir_, pkg_, md5_); });
    return err;
  }

  // checkAndUpdate returns nothing, so its log lines and the files on disk are all a test can look
  // at.
  std::vector<std::string> check() {
    state st("x86_64", "", "", root_);
    return captureStderr([&] { checkAndUpdate(st.arch, pkg_, md5_); });
  }

  std::string root_, cacheDir_, pkg_, md5_;
  std::string dataA_, dataB_, md5A_, md5B_;
};

std::vector<std::string> concat(std::vector<std::string> a,
                                const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(CacheSandbox, FreshCacheIsCreatedAndFilled) {
  std::vector<std::string> lines;
  Error err = ensure(&lines);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(lines, concat({"kelod: no local cache, downloading"},
                          downloadLines(md5B_)));
  // The umask of 022 takes nothing from 0755, so the directories keep the full mode that mkdirAll
  // is given.
  for (const std::string& d : {root_, root_ + "/app", cacheDir_}) {
    EXPECT_EQ(fileMode(d), 0755) << d;
  }
  // One query is made by checkCache and the second by downloadPlugin, which asks afresh.
  EXPECT_EQ(service_->countRequests("/api/plugin"), 2);
  EXPECT_EQ(service_->countRequests("/pkg/kelo.tar.gz"), 1);
  // The download file is gone because the rename turned it into the package.
  EXPECT_EQ(entries(cacheDir_),
            (std::vector<std::string>{kPackageName, kMd5Name}));
  EXPECT_TRUE(contents(pkg_) == dataB_);
  EXPECT_EQ(fileMode(pkg_), 0644);  // 0666 less the umask
  EXPECT_EQ(contents(md5_), md5B_);
  EXPECT_EQ(md5B_.size(), 32u);
  EXPECT_EQ(md5B_.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fileMode(md5_), 0644);
}

TEST_F(CacheSandbox, MatchingCacheCostsOneRequestAndWritesNothing) {
  ASSERT_FALSE(mkdirAll(cacheDir_, 0755));
  ASSERT_FALSE(writeFile(pkg_, dataB_, 0644));
  ASSERT_FALSE(writeFile(md5_, "stale side file", 0644));
  // The inode and the modification time cover two kinds of write: a rename onto the path would
  // bring a new inode, and rewriting in place would change the time.
  struct stat before;
  ASSERT_EQ(::stat(pkg_.c_str(), &before), 0);
  std::vector<std::string> lines;
  Error err = ensure(&lines);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_EQ(service_->requests().size(), 1u);
  EXPECT_EQ(entries(cacheDir_),
            (std::vector<std::string>{kPackageName, kMd5Name}));
  EXPECT_EQ(contents(md5_), "stale side file");  // never read back, never fixed
  struct stat after;
  ASSERT_EQ(::stat(pkg_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// The side file agrees with package A here, so only the comparison of the package's own hash with
// the service's MD5 can cause the replacement.
TEST_F(CacheSandbox, HandChangedPackageIsReplaced) {
  cacheA();
  std::vector<std::string> lines;
  Error err = ensure(&lines);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(lines,
            concat({"kelod: local cache md5 mismatch (expected " + md5B_ +
                    ", got " + md5A_ + ", or tampered), re-downloading"},
                   downloadLines(md5B_)));
  EXPECT_EQ(service_->countRequests("/api/plugin"), 2);
  EXPECT_TRUE(contents(pkg_) == dataB_);
  EXPECT_EQ(contents(md5_), md5B_);
}

TEST_F(CacheSandbox, FailedDownloadsKeepThePreviousPackage) {
  // Shortens the wait for the stalled case; the same 2 appears in that case's expected message.
  setStallTimeForTesting(std::chrono::seconds(2));
  // The same digest in capitals: the body is right, but the exact text comparison must still
  // reject it.
  const std::string md5Upper = [&] {
    std::string s = md5B_;
    for (char& c : s) c = static_cast<char>(std::toupper(c));
    return s;
  }();
  // The digest of B's first 1000 bytes, which is what the short case delivers with its cut of
  // 1000. EXPECT is used because ASSERT can't return from a lambda that yields a value.
  const std::string md5Short = [&] {
    std::string path = dir_ + "/short";
    EXPECT_FALSE(writeFile(path, dataB_.substr(0, 1000), 0644));
    return md5Of(path);
  }();
  // The cases fail at different stages: on the status, on the digest after a transfer that
  // reported no error, and during the transfer itself.
  const struct {
    const char* name;
    json pkgAnswer;
    std::string namedMD5;  // empty: the true MD5 of B
    std::string wantErr;   // a prefix when wantPrefix
    bool wantPrefix;
  } cases[] = {
      {"404",
       {{"status", 404}, {"body", "gone"}},
       "",
       "download: HTTP 404",
       false},
      {"500", {{"status", 500}}, "", "download: HTTP 500", false},
      {"upper-case MD5", packageB(), md5Upper,
       "md5 mismatch: expected " + md5Upper + ", got " + md5B_, false},
      {"short body without error",
       {{"file", dir_ + "/B"}, {"fault", "short"}, {"cut", 1000}},
       "",
       "md5 mismatch: expected " + md5B_ + ", got " + md5Short,
       false},
      {"body cut short",
       {{"file", dir_ + "/B"}, {"fault", "truncate"}, {"cut", 1000}},
       "",
       "transfer closed with ",
       true},
      {"stalled body",
       {{"file", dir_ + "/B"}, {"fault", "stall"}, {"cut", 1000}},
       "",
       "Operation too slow. Less than 1 bytes/sec transferred the last 2 "
       "seconds",
       false},
      {"no reply", {{"fault", "drop"}}, "", "Empty reply from server", false},
  };
  // Cached once, before the loop, so each case also starts from what the previous one left behind.
  cacheA();
  for (const auto& c : cases) {
    serve(c.pkgAnswer, c.namedMD5);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    Error err = ensure(&lines);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err) << c.name;
    if (c.wantPrefix) {
      EXPECT_TRUE(err.message().starts_with(c.wantErr))
          << c.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.wantErr) << c.name;
    }
    ASSERT_EQ(lines.size(), 2u) << c.name;  // the mismatch, the download
    EXPECT_EQ(lines[1],
              downloadLines(c.namedMD5.empty() ? md5B_ : c.namedMD5)[0])
        << c.name;
    EXPECT_TRUE(contents(pkg_) == dataA_) << c.name;
    EXPECT_EQ(contents(md5_), md5A_) << c.name;
    // No download file may remain, whichever path was taken: 404, 500 and no reply never create
    // it, fetchToFile removes it for the cut and stalled bodies, and downloadToCache removes it
    // for the two digest mismatches.
    EXPECT_EQ(entries(cacheDir_),
              (std::vector<std::string>{kPackageName, kMd5Name}))
        << c.name;
    // A generous bound which shows that the stalled transfer is given up instead of hanging.
    EXPECT_LT(took, std::chrono::seconds(20)) << c.name;
  }
}

TEST_F(CacheSandbox, NonOkStatusLeavesTheDownloadFileAlone) {
  cacheA();
  const std::string tmp = pkg_ + ".tmp";
  ASSERT_FALSE(writeFile(tmp, "left by an interrupted run", 0644));
  serve({{"status", 404}});
  std::vector<std::string> lines;
  Error err = ensure(&lines);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "download: HTTP 404");
  // Not created, truncated or removed: the status was known first.
  EXPECT_EQ(contents(tmp), "left by an interrupted run");

  // The next download reuses and truncates it.
  serve(packageB());
  // Package A is still cached after the failure, so this second call finds the mismatch again and
  // downloads.
  err = ensure(&lines);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(contents(pkg_) == dataB_);
  EXPECT_FALSE(statPath(tmp));
}

// The side file is written last, so its failure is returned although the new package is already
// installed. A directory at the path makes the open fail whatever the user's rights are.
TEST_F(CacheSandbox, DirectoryAtSideFilePath) {
  cacheA();
  ASSERT_EQ(::unlink(md5_.c_str()), 0);
  ASSERT_EQ(::mkdir(md5_.c_str(), 0755), 0);
  std::vector<std::string> lines;
  Error err = ensure(&lines);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + md5_ + ": Is a directory");
  // The mismatch, the start of the download and its success: the success line is logged before the
  // side file is written, so it appears even though the call fails.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], downloadLines(md5B_)[1]);
  EXPECT_TRUE(contents(pkg_) == dataB_);
  EXPECT_FALSE(statPath(pkg_ + ".tmp"));

  // The retry finds the installed package and downloads nothing.
  service_->clearRequests();
  err = ensure(&lines);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(lines, std::vector<std::string>{});
  // The installed package already hashes to the named MD5, so ensurePlugin returns after its first
  // query without trying the side file again.
  EXPECT_EQ(service_->countRequests("/api/plugin"), 1);
  EXPECT_EQ(service_->countRequests("/pkg/kelo.tar.gz"), 0);
}

TEST_F(CacheSandbox, RedirectedDownloadIsFollowed) {
  service_->setControl(
      {{"info", {{"default", {{"package", "kelo.tar.gz"}}}}},
       {"packages",
        {{"kelo.tar.gz",
          {{"file", dir_ + "/B"},
           {"redirect", "https://dl.kelo.example/pkg/moved.tar.gz"}}},
         {"moved.tar.gz", packageB()}}}});
  std::vector<std::string> lines;
  Error err = ensure(&lines);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(contents(pkg_) == dataB_);
  // Both names serve B's bytes, so the content alone would not show that the redirect was
  // followed; this count does.
  EXPECT_EQ(service_->countRequests("/pkg/moved.tar.gz"), 1);
}

TEST_F(CacheSandbox, InfoServiceDownKeepsEverything) {
  cacheA();
  service_->setControl({{"info", {{"default", {{"fault", "drop"}}}}}});
  std::vector<std::string> lines;
  Error err = ensure(&lines);
  ASSERT_TRUE(err);
  // The wrapper puts its own words before the query's error and keeps that error reachable through
  // cause().
  EXPECT_EQ(err.message(), "query official API: Empty reply from server");
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->message(), "Empty reply from server");
  EXPECT_EQ(lines, std::vector<std::string>{});

  // Here the service does reply, but with a body that can't be parsed; the failure takes the same
  // path out of ensurePlugin with another cause.
  service_->setControl({{"info", {{"default", {{"body", "no comma"}}}}}});
  err = ensure(&lines);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "query official API: invalid plugin info: \"no comma\"");

  // The hourly check stays silent.
  EXPECT_EQ(check(), std::vector<std::string>{});
  // Neither the two ensure calls nor the hourly check got as far as a download, as each stops at
  // the failed query.
  EXPECT_EQ(service_->countRequests("/pkg/kelo.tar.gz"), 0);
  EXPECT_TRUE(contents(pkg_) == dataA_);
  EXPECT_EQ(contents(md5_), md5A_);
}

// Calls ensurePlugin directly because the ensure helper fixes the arch to x86_64. The arch is
// refused before anything is sent, hence the count of zero.
TEST_F(CacheSandbox, UnsupportedArchFailsWithoutRequest) {
  state st("i686", "", "", root_);
  Error err = ensurePlugin(st.arch, cacheDir_, pkg_, md5_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "query official API: unsupported arch: i686");
  EXPECT_EQ(service_->requests().size(), 0u);
}

TEST_F(CacheSandbox, HourlyCheck) {
  // No package yet: the local text is empty.
  ASSERT_FALSE(mkdirAll(cacheDir_, 0755));
  // The directory is made beforehand because checkAndUpdate, unlike ensurePlugin, does not create
  // it. Four lines are expected in order: the new version, the two download lines and the update.
  EXPECT_EQ(check(),
            concat(concat({"kelod: new version available (local= remote=" +
                           md5B_ + "), updating cache"},
                          downloadLines(md5B_)),
                   {"kelod: cache updated (md5=" + md5B_ +
                    "), will use on next restart"}));
  EXPECT_TRUE(contents(pkg_) == dataB_);
  EXPECT_EQ(contents(md5_), md5B_);

  // Current: one request, silence.
  service_->clearRequests();
  EXPECT_EQ(check(), std::vector<std::string>{});
  EXPECT_EQ(service_->requests().size(), 1u);

  // A failed download is reported and keeps the package.
  cacheA();
  serve({{"status", 500}});
  // Only the first download line appears, followed by the failure with downloadToCache's error
  // text after the prefix.
  EXPECT_EQ(check(), (std::vector<std::string>{
                         "kelod: new version available (local=" + md5A_ +
                             " remote=" + md5B_ + "), updating cache",
                         downloadLines(md5B_)[0],
                         "kelod: update download failed: download: HTTP 500"}));
  EXPECT_TRUE(contents(pkg_) == dataA_);
}

// Two hourly checks and a hot reload's download at once: every download is
// whole and verified, and whoever opens the package sees a whole package.
TEST_F(CacheSandbox, ConcurrentDownloadsNeverCorruptTheCache) {
  // A third size and seed, so bytes of B and C mixed in one file would match none of the known
  // digests.
  const std::string dataC = randomBytes(300 * 1024 + 5, 3);
  ASSERT_FALSE(writeFile(dir_ + "/C", dataC, 0644));
  const std::string md5C = md5Of(dir_ + "/C");
  service_->setControl(
      {{"info", {{"default", {{"package", "kelo.tar.gz"}}}}},
       {"packages",
        {{"kelo.tar.gz", {{"file", dir_ + "/B"}, {"rate", 1500 * 1024}}},
         {"c.tar.gz", {{"file", dir_ + "/C"}, {"rate", 1500 * 1024}}}}}});
  cacheA();

  std::atomic<bool> done{false};
  // Filled by the reader thread alone and looked at only after its join, so it needs no lock.
  std::vector<std::string> seen;  // MD5s of torn packages
  std::thread reader([&] {
    while (!done.load()) {
      // A missing package would give an empty text and be recorded as well, so this also checks
      // that the path never vanishes while packages are swapped.
      std::string sum = md5Of(pkg_);
      if (sum != md5A_ && sum != md5B_ && sum != md5C) seen.push_back(sum);
    }
  });
  Error direct;
  std::vector<std::string> lines = captureStderr([&] {
    state st("x86_64", "", "", root_);
    std::thread c1([&] { checkAndUpdate(st.arch, pkg_, md5_); });
    std::thread c2([&] { checkAndUpdate(st.arch, pkg_, md5_); });
    std::thread d([&] {
      // Passes its own URL and MD5, skipping the query, so that a different package competes for
      // the same download file and package path.
      direct = downloadToCache({"https://dl.kelo.example/pkg/c.tar.gz", md5C},
                               pkg_, md5_);
    });
    c1.join();
    c2.join();
    d.join();
  });
  // Set only after the three downloading threads have been joined, so the reader watches through
  // every replacement.
  done = true;
  reader.join();

  EXPECT_FALSE(direct) << direct.message();
  EXPECT_EQ(seen, std::vector<std::string>{});
  // checkAndUpdate reports a failed download only in its log, so the lines are searched for it.
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find("failed"), std::string::npos) << l;
  }
  std::string now = md5Of(pkg_);
  // Which package ends up in place depends on the order in which the threads get the lock, so both
  // are accepted; A is not, as the direct download alone already replaces it.
  EXPECT_TRUE(now == md5B_ || now == md5C) << now;
  // The rename and the side file are written under the same lock, so the two must agree whoever
  // came last.
  EXPECT_EQ(contents(md5_), now);
  EXPECT_EQ(entries(cacheDir_),
            (std::vector<std::string>{kPackageName, kMd5Name}));
}

}  // namespace
}  // namespace kelod
