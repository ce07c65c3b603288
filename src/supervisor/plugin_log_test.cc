#include "supervisor/plugin_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/fs.h"
#include "core/strings.h"

namespace kelod {
namespace {

class TrimLog : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "kelod-trim-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/keloplugin.log";
  }
  void TearDown() override { removeAll(dir_); }
  std::string content() {
    Result<std::string> r = readFile(path_);
    return r.ok() ? r.value() : "<missing>";
  }
  std::string dir_, path_;
};

std::string lines(int from, int to, size_t width = 9) {
  std::string out;
  for (int i = from; i < to; ++i) {
    std::string n = std::to_string(i);
    out += std::string(width - n.size(), '0') + n + "\n";
  }
  return out;
}

TEST_F(TrimLog, KeepsTheNewestWholeLinesAfterTheNote) {
  // Lines of 10 bytes; limit 100, keep 45: the last 45 bytes begin inside
  // a line, so the kept part starts at the next line.
  const struct {
    const char* name;
    std::string before;
    std::string after;
    uint64_t removed;
  } cases[] = {
      {"within the limit", lines(0, 10), lines(0, 10), 0},
      {"one byte over", lines(0, 10) + "x\n", "N\n" + lines(6, 10) + "x\n",
       lines(0, 6).size()},
      // The last 45 bytes begin right after a line end: that line is kept.
      {"a line starts where the kept part does", lines(0, 10) + "abcd\n",
       "N\n" + lines(6, 10) + "abcd\n", lines(0, 6).size()},
      {"far over", lines(0, 50), "N\n" + lines(46, 50), lines(0, 46).size()},
      {"the last line unfinished", lines(0, 20) + "part",
       "N\n" + lines(16, 20) + "part", lines(0, 16).size()},
      // No line start in the last 45 bytes: nothing there is a whole line.
      {"one long line", std::string(200, 'a'), "N\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(writeFile(path_, c.before, 0644));
    Result<uint64_t> removed = trimLog(path_, 100, 45, "N\n");
    ASSERT_TRUE(removed.ok()) << removed.error().message();
    EXPECT_EQ(removed.value(), c.removed);
    EXPECT_EQ(content(), c.after);
  }
}

TEST_F(TrimLog, AMissingLogIsNoError) {
  Result<uint64_t> removed = trimLog(path_, 100, 45, "N\n");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed.value(), 0u);
  EXPECT_EQ(content(), "<missing>");
}

// A writer that holds the log open in append mode, as the plug-in does,
// writes numbered lines as fast as it can while the log is trimmed over and
// over: the log stays within its bound, and holds only whole lines in the
// order they were written, ending with the last one.
TEST_F(TrimLog, AWriterInAppendModeGoesOnAtTheNewEnd) {
  constexpr int kLines = 200000;
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                  0644);
  ASSERT_GE(fd, 0);
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int i = 0; i < kLines; ++i) {
      std::string l = "line " + std::to_string(i) + "\n";
      if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  ::close(fd);
  int trims = 0, status = 0;
  for (;;) {
    Result<uint64_t> r = trimLog(path_, 64 * 1024, 16 * 1024, "=== trimmed\n");
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (r.value() > 0) ++trims;
    if (::waitpid(writer, &status, WNOHANG) == writer) break;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(trims, 0);
  std::string log = content();
  EXPECT_LE(log.size(), 64u * 1024 + 16 * 1024) << "grew past its bound";
  long last = -1;
  for (std::string_view l : splitAll(log, '\n')) {
    if (l.empty() || l == "=== trimmed") continue;
    ASSERT_EQ(l.substr(0, 5), "line ") << "not a whole line: " << l;
    long n = std::stol(std::string(l.substr(5)));
    ASSERT_GT(n, last) << "out of order";
    last = n;
  }
  EXPECT_EQ(last, kLines - 1);
  EXPECT_EQ(log.back(), '\n');
}

}  // namespace
}  // namespace kelod
