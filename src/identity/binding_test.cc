/*
 * Checks how bindingStatusOf turns three files, the activation status, its cached copy and the
 * serial file, into a bound flag, a serial and an updated copy. Each test works in a temporary
 * tree of its own: put sets the files up, and contentOf reads back what the call left behind. A
 * table covers the combinations of file states. Two further tests look at the side effects of
 * copying: nothing extra beside the copy, and no rewrite while the status stays the same.
 */
#include "identity/binding.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>

#include "core/fs.h"
#include "core/strings.h"

namespace kelod {
namespace {

constexpr char kMac[] = "02:4b:45:4c:4f:01";
constexpr char kDir[] = "<dir>";  // the path is a directory, not a file

class BindingStatus : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so root_ can be taken only after it has run.
    std::string tmpl = testing::TempDir() + "kelod-binding-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // The initialiser is positional and must follow the member order of bindingFiles. The
    // directory of the cached copy is not made here, so CopyLeavesNoTemporaryFile passes only if
    // bindingStatusOf creates it.
    files_ = {joinPath({root_, "work", "activate_status"}),
              packagePathsUnder(root_ + "/pkg/").cachedActivate,
              joinPath({root_, "sn"})};
    ASSERT_FALSE(mkdirAll(joinPath({root_, "work"}), 0755));
  }
  void TearDown() override { removeAll(root_); }

  // Makes path hold content, be a directory (kDir), or be absent (nullopt).
  static void put(const std::string& path, std::optional<std::string> content) {
    // Removing first lets a path change between file and directory from row to row, and makes
    // nullopt mean absent even when the previous row left something there.
    removeAll(path);
    if (!content) return;
    if (*content == kDir) {
      ASSERT_FALSE(mkdirAll(path, 0755));
      return;
    }
    ASSERT_FALSE(mkdirAll(path.substr(0, path.rfind('/')), 0755));
    ASSERT_FALSE(writeFile(path, *content, 0644));
  }
  static std::optional<std::string> contentOf(const std::string& path) {
    Result<std::string> r = readFile(path);
    if (!r.ok()) return std::nullopt;
    return r.value();
  }

  std::string root_;
  bindingFiles files_;
};

TEST_F(BindingStatus, FollowsTheRuleTable) {
  using opt = std::optional<std::string>;
  const struct {
    const char* name;
    // An empty optional means an absent path, "" a file of zero bytes, and the two differ: with
    // serial kMac and no copy, an absent status gives bound false, an empty one bound true.
    opt activate, cached, serial;
    const char* mac2;
    bool bound;
    const char* serialOut;
    // In the rows with an empty status nothing is copied: "kept" stays as it was, and where there
    // was no copy none appears.
    opt cachedAfter;
  } cases[] = {
      {"fresh install", {}, {}, kMac, "", false, kMac, {}},
      {"plug-in wrote its status",
       "ok-bytes\n\x01",
       {},
       kMac,
       "",
       true,
       kMac,
       "ok-bytes\n\x01"},
      {"status replaces an older copy", "new", "older copy", kMac, "", true,
       kMac, "new"},
      {"work directory wiped", {}, "copy", kMac, "", true, kMac, "copy"},
      {"after a reset", {}, {}, kMac, "", false, kMac, {}},
      {"other serial", {}, {}, "SN-12345", "", true, "SN-12345", {}},
      {"zero MAC serial",
       {},
       {},
       "00:00:00:00:00:00",
       "",
       true,
       "00:00:00:00:00:00",
       {}},
      {"no serial file", {}, {}, {}, "", false, "", {}},
      {"empty serial", {}, {}, " \n", "", false, "", {}},
      {"serial with line end",
       {},
       {},
       std::string(kMac) + "\n",
       "",
       false,
       kMac,
       {}},
      {"serial equals second identity",
       {},
       {},
       "aa:bb",
       "aa:bb",
       false,
       "aa:bb",
       {}},
      {"empty status file keeps the copy", "", "kept", kMac, "", true, kMac,
       "kept"},
      {"empty status file, no copy", "", {}, kMac, "", true, kMac, {}},
      {"status is a directory", kDir, {}, kMac, "", false, kMac, {}},
      {"empty copy counts as missing", {}, "", kMac, "", false, kMac, ""},
      {"copy is a directory", {}, kDir, kMac, "", false, kMac, {}},
      {"status is a directory, copy present", kDir, "copy", kMac, "", true,
       kMac, "copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(files_.activateStatus, c.activate);
    put(files_.cachedStatus, c.cached);
    put(files_.serialFile, c.serial);
    bindingResult r = bindingStatusOf(files_, kMac, c.mac2);
    EXPECT_EQ(r.bound, c.bound);
    EXPECT_EQ(r.serial, c.serialOut);
    // For a directory in the copy's place only bound and serial are checked, not what became of
    // the directory.
    if (c.cached && *c.cached == kDir) continue;
    EXPECT_EQ(contentOf(files_.cachedStatus), c.cachedAfter);
  }
}

TEST_F(BindingStatus, CopyLeavesNoTemporaryFile) {
  put(files_.activateStatus, std::string("status"));
  // With no serial file and no earlier copy, the status alone has to make this true.
  EXPECT_TRUE(bindingStatusOf(files_, kMac, kMac).bound);
  std::string dir =
      files_.cachedStatus.substr(0, files_.cachedStatus.rfind('/'));
  Result<std::vector<std::string>> names = listDir(dir);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names.value(), std::vector<std::string>{"activate_status"});
}

// The cached copy lies on flash and the page asks once a second: polls that
// find the activation status unchanged must not write it again.
TEST_F(BindingStatus, UnchangedStatusLeavesTheCopyAlone) {
  put(files_.activateStatus, std::string("bound-1"));
  ASSERT_TRUE(bindingStatusOf(files_, kMac, kMac).bound);
  ASSERT_EQ(contentOf(files_.cachedStatus), "bound-1");
  // An old time, so that a rewrite shows even within one clock tick.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, files_.cachedStatus.c_str(), old, 0), 0);
  struct stat before;
  ASSERT_EQ(::stat(files_.cachedStatus.c_str(), &before), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(bindingStatusOf(files_, kMac, kMac).bound);
  }
  struct stat after;
  ASSERT_EQ(::stat(files_.cachedStatus.c_str(), &after), 0);
  // Renaming a new file over the copy would normally change its inode, and rewriting it in place
  // would change its time, so both are compared.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A changed status is copied, still whole.
  put(files_.activateStatus, std::string("bound-2, another account"));
  EXPECT_TRUE(bindingStatusOf(files_, kMac, kMac).bound);
  EXPECT_EQ(contentOf(files_.cachedStatus), "bound-2, another account");
}

}  // namespace
}  // namespace kelod
