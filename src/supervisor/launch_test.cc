/*
 * Checks the two pure parsers against tables of inputs, and the reaping of ended children against
 * real processes. The reaping tests spawn /bin/true and differ in the thread starter they pass: a
 * working one lets a waiter task collect the child, a failing one leaves it to reapUnwaited. Their
 * helpers watch the child from outside, through /proc and signal 0, polling where its end or its
 * reaping happens at an unknown moment.
 */
#include "supervisor/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/fs.h"
#include "core/run.h"
#include "supervisor/process.h"

namespace kelod {
namespace {

using namespace std::string_literals;

TEST(PackageCandidates, OnlyExactPkgPairs) {
  const struct {
    // A std::string, since a C string would end at the first NUL. The "1" after "-port\0" stands
    // in a literal of its own because "\01" would be read as one octal escape.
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
    // An empty value and a missing line differ: "version=" gives "", while " version=1" and
    // "Version=2" give nullopt.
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

Result<std::thread> noThread(std::function<void()>) {
  return Error::sys("start thread", "", EAGAIN);
}

char stateOf(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  return stat.ok() ? statState(stat.value()) : 0;
}

// Signal 0 only probes the pid. A zombie still answers it, so ESRCH means the child was reaped,
// not merely that it ended.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Polls pred for up to 5 s.
template <typename Pred>
bool within5s(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ReapInBackground, WaiterTaskReapsTheChild) {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Result<pid_t> pid = spawnProcess("/bin/true", {"/bin/true"}, "/", null);
  ::close(null);
  ASSERT_TRUE(pid.ok());
  reapInBackground(pid.value(), startThread);
  EXPECT_TRUE(within5s([&] { return gone(pid.value()); }));
}

TEST(ReapInBackground, WithoutAThreadTheChildWaitsForReapUnwaited) {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Result<pid_t> pid = spawnProcess("/bin/true", {"/bin/true"}, "/", null);
  ::close(null);
  ASSERT_TRUE(pid.ok());
  testing::internal::CaptureStderr();
  reapInBackground(pid.value(), noThread);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kelod: cannot start the waiter of keloplugin (pid " +
                std::to_string(pid.value()) +
                "): start thread: Resource temporarily unavailable; the "
                "health check reaps it\n");
  // Nobody reaps it meanwhile: it ends as a zombie.
  ASSERT_TRUE(within5s([&] { return stateOf(pid.value()) == 'Z'; }));
  // Must follow the wait for 'Z': this call does not block, so a child still running would stay
  // unreaped and the check below would fail.
  reapUnwaited();
  EXPECT_TRUE(gone(pid.value()));
  reapUnwaited();  // nothing left: returns at once
}

}  // namespace
}  // namespace kelod
