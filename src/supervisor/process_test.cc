#include "supervisor/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

namespace kelod {
namespace {

TEST(PgrepOutput, SkipsSelfAndNonNumbers) {
  const struct {
    const char* out;
    long self;
    std::vector<long> want;
  } cases[] = {
      {"", 1, {}},
      {"42\n", 42, {}},
      {"12\n42\n7\n", 42, {12, 7}},
      {"12\nabc\n 7x 9\n", 1, {12, 9}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsePgrepOutput(c.out, c.self), c.want) << c.out;
  }
}

TEST(StatState, ReadsFromTheLastParenthesis) {
  const struct {
    const char* stat;
    char want;
  } cases[] = {
      {"123 (keloplugin) S 1 123", 'S'},
      {"123 (a) b) Z 1 123", 'Z'},
      {"123 (x)", 0},
      {"123 (x) ", 0},
      {"123 (x) R", 'R'},
      {"no parenthesis", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(statState(c.stat), c.want) << c.stat;
}

// pgrep ends with 1 when nothing matches; every other failure means the
// process table was not read, which must not pass for "none".
TEST(PgrepAnswer, OnlyExitStatusOneMeansNone) {
  auto ran = [](const char* out, const char* err, int status) {
    runResult r;
    r.output = out;
    if (err) r.err = Error::make(err);
    r.exitStatus = status;
    return r;
  };
  const struct {
    runResult r;
    const char* wantErr;  // nullptr: pids
    std::vector<long> want;
  } cases[] = {
      {ran("12\n7\n", nullptr, 0), nullptr, {12, 7}},
      {ran("", "exit status 1", 1), nullptr, {}},
      {ran("", "exit status 2", 2), "pgrep: exit status 2", {}},
      {ran("", "exec: \"pgrep\": No such file or directory", -1),
       "pgrep: exec: \"pgrep\": No such file or directory", {}},
      {ran("", "pipe: Too many open files", -1),
       "pgrep: pipe: Too many open files", {}},
      {ran("12\n", "pgrep: timed out after 3000 ms", -1),
       "pgrep: pgrep: timed out after 3000 ms", {}},
      {ran("", "signal: Killed", -1), "pgrep: signal: Killed", {}},
  };
  for (const auto& c : cases) {
    pidLookup got = pgrepAnswer(c.r, 1);
    if (c.wantErr) {
      ASSERT_FALSE(got.ok()) << c.wantErr;
      EXPECT_EQ(got.error().message(), c.wantErr);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

// A lookup whose runner throws answers an error, and the queue goes on: the
// next lookup (a health check, a status request, the shutdown) is answered
// rather than waiting for ever behind it.
TEST(LookupQueue, ARunnerThatThrowsDoesNotStopTheQueue) {
  std::atomic<int> runs{0};
  // Left to the process exit (reachable from this static, so the leak
  // checker does not count it): should the queue stay stuck, a waiter still
  // uses it at exit.
  static lookupQueue* q = nullptr;
  q = new lookupQueue([&runs](const std::string&) -> pidLookup {
    if (runs++ == 0) throw std::runtime_error("out of memory");
    return std::vector<long>{42};
  });
  pidLookup first = q->lookup("a");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "pgrep: out of memory");
  auto next = std::async(std::launch::async, [] { return q->lookup("a"); });
  ASSERT_EQ(next.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the queue is stuck";
  pidLookup second = next.get();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), std::vector<long>{42});
}

// What the lookups answer when pgrep cannot be run; empty when they answer
// as they should. Runs with a search path that holds no pgrep.
std::string lookupsWithoutPgrep() {
  std::string bad;
  auto expect = [&bad](bool ok, const std::string& what) {
    if (!ok) bad += what + "\n";
  };
  pidLookup pids = pidsByPattern("/tmp/kelo/keloplugin");
  Result<long> pid = findPID("/tmp/kelo/keloplugin");
  Result<bool> alive = isKelopluginAlive();
  Error stop = stopByPattern("/tmp/kelo/keloplugin", SIGINT);
  Error leftovers = killLeftovers(
      {"keloplugin_monitor.sh"}, std::chrono::steady_clock::now(),
      std::chrono::milliseconds(10));
  expect(!pids.ok(), "pidsByPattern answered pids");
  expect(!pid.ok(), "findPID answered a pid");
  expect(!alive.ok() && alive.error().message() ==
                            "pgrep: exec: \"pgrep\": No such file or directory",
         "isKelopluginAlive: " +
             (alive.ok() ? std::string("no error") : alive.error().message()));
  expect(stop && stop.message() ==
                     "cannot tell whether /tmp/kelo/keloplugin is left: pgrep: "
                     "exec: \"pgrep\": No such file or directory",
         "stopByPattern: " + (stop ? stop.message() : std::string("no error")));
  expect(bool(leftovers), "killLeftovers: no error");
  return bad;
}

// Without pgrep nothing is known: no pid, no liveness, no stop; never "none".
// The search path is changed only in a process of its own that re-executes
// this test before any thread runs there: changing the environment while
// other threads may read it (the lookups' threads, the HTTPS client's) is
// not safe.
TEST(ProcessLookups, WithoutPgrepNothingPassesForNone) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string dir = testing::TempDir() + "kelod-no-pgrep-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) {
          std::fprintf(stderr, "mkdtemp failed\n");
          std::_Exit(2);
        }
        ::setenv("PATH", dir.c_str(), 1);
        std::string bad = lookupsWithoutPgrep();
        ::rmdir(dir.c_str());
        std::fputs(bad.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(bad.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace kelod
