#include "supervisor/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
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

TEST(StatIds, GroupAndStartTimeAfterTheLastParenthesis) {
  const std::string tail = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 777 18 19";
  const struct {
    std::string stat;
    bool ok;
    long pgid;
    unsigned long long start;
  } cases[] = {
      {"42 (keloplugin) S 1 42 42 0 -1" + tail, true, 42, 14},
      // A name with ") " in it: fields are counted from the last ")".
      {"42 (a) S 9 9) S 1 40 42 0 -1" + tail, true, 40, 14},
      {"42 (x) S 1 40", false, 0, 0},
      {"no parenthesis at all", false, 0, 0},
      {"42 (x) S 1 pg 42 0 -1" + tail, false, 0, 0},
  };
  for (const auto& c : cases) {
    long pgid = 0;
    unsigned long long start = 0;
    EXPECT_EQ(parseStatIds(c.stat, pgid, start), c.ok) << c.stat;
    if (!c.ok) continue;
    EXPECT_EQ(pgid, c.pgid) << c.stat;
    EXPECT_EQ(start, c.start) << c.stat;
  }
}

TEST(CmdlineMatches, AsPgrepFReadsIt) {
  const struct {
    std::vector<std::string> argv;
    const char* pattern;
    bool want;
  } cases[] = {
      {{"/tmp/kelo/keloplugin", "/tmp/kelo/kelo.conf"}, "/tmp/kelo/keloplugin",
       true},
      {{"tail", "-f", "/tmp/kelo/keloplugin.log"}, "/tmp/kelo/keloplugin", true},
      // Arguments are joined with blanks, so a match may span two of them.
      {{"a", "b"}, "a b", true},
      {{"sh", "/x/keloplugin_monitor.sh"}, "keloplugin_monitor.sh", true},
      // "." matches any byte, as in a regular expression.
      {{"sh", "/x/keloplugin_monitorXsh"}, "keloplugin_monitor.sh", true},
      {{"sh", "/x/keloplugin_monitor"}, "keloplugin_monitor.sh", false},
      {{}, "/tmp/kelo/keloplugin", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmdlineMatches(c.argv, c.pattern), c.want) << c.pattern;
  }
}

procInfo proc(std::string exe, std::vector<std::string> argv, long pgid = 7,
              unsigned long long start = 9000, char state = 'S') {
  procInfo p;
  p.exe = std::move(exe);
  p.argv = std::move(argv);
  p.pgid = pgid;
  p.startTime = start;
  p.state = state;
  return p;
}

TEST(PluginProcess, OnlyWhatRunsThePluginOrCameFromIt) {
  const std::vector<pluginGroup> groups = {{100, 5000}};
  const struct {
    const char* name;
    procInfo p;
    bool withMonitor;
    bool want;
  } cases[] = {
      {"the plug-in", proc("/tmp/kelo/keloplugin", {"/tmp/kelo/keloplugin"}),
       false, true},
      {"the plug-in after its directory was emptied",
       proc("/tmp/kelo/keloplugin (deleted)", {"/tmp/kelo/keloplugin"}), false,
       true},
      {"a script plug-in run by its shell",
       proc("/bin/busybox", {"/bin/sh", "/tmp/kelo/keloplugin", "c"}), false,
       true},
      {"a script plug-in run by a login shell",
       proc("/bin/ash", {"-ash", "/tmp/kelo/keloplugin"}), false, true},
      {"a tail of its log",
       proc("/bin/busybox", {"tail", "-f", "/tmp/kelo/keloplugin.log"}), true,
       false},
      {"an editor on the plug-in itself",
       proc("/usr/bin/vi", {"vi", "/tmp/kelo/keloplugin"}), true, false},
      {"a shell command naming it",
       proc("/bin/sh", {"sh", "-c", "cat /tmp/kelo/keloplugin"}), true, false},
      {"another file with the plug-in's name as a prefix",
       proc("/tmp/kelo/keloplugin2", {"/tmp/kelo/keloplugin2"}), false,
       false},
      {"the monitor, when asked for",
       proc("/bin/busybox", {"sh", "/usr/share/x/keloplugin_monitor.sh"}),
       true, true},
      {"the monitor, when not asked for",
       proc("/bin/busybox", {"sh", "/usr/share/x/keloplugin_monitor.sh"}),
       false, false},
      {"an editor on the monitor",
       proc("/usr/bin/vi", {"vi", "/usr/share/x/keloplugin_monitor.sh"}), true,
       false},
      {"started by the plug-in, in its group",
       proc("/usr/sbin/iptables", {"iptables", "-L"}, 100, 6000), false, true},
      {"in a group of that number, but older than the plug-in",
       proc("/usr/sbin/iptables", {"iptables", "-L"}, 100, 4000), false,
       false},
      {"a zombie plug-in", proc("", {}, 100, 6000, 'Z'), true, false},
      {"unreadable", proc("", {}, 7), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPluginProcess(c.p, groups, c.withMonitor), c.want) << c.name;
  }
}

// A pid whose process does not pass the check gets no signal; one that does
// gets it, and a pid that has ended gets nothing.
TEST(SignalIfStill, ChecksTheProcessItSignals) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto never = [](const procInfo&) { return false; };
  auto always = [](const procInfo&) { return true; };
  EXPECT_FALSE(signalIfStill(child, SIGKILL, never));
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "signalled anyway";
  EXPECT_TRUE(signalIfStill(child, SIGKILL, always));
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(signalIfStill(child, SIGKILL, always))
      << "reaped, yet signalled";
}

// Lookups of one pattern start at least the spacing apart; callers that ask
// while one waits for its turn share it, and none is answered by a lookup
// that started before it asked.
TEST(LookupQueue, CallersWithinTheSpacingShareOneLookup) {
  using clock = std::chrono::steady_clock;
  // Long enough that the callers below, started right after the first
  // lookup, all ask within it even on a loaded machine.
  constexpr auto kSpacing = std::chrono::seconds(2);
  std::mutex mu;
  std::vector<clock::time_point> starts;
  lookupQueue q(
      [&](const std::string&) -> pidLookup {
        std::lock_guard<std::mutex> l(mu);
        starts.push_back(clock::now());
        return std::vector<long>{static_cast<long>(starts.size())};
      },
      kSpacing);
  ASSERT_TRUE(q.lookup("p").ok());
  constexpr int kCallers = 8;
  std::vector<std::future<std::pair<clock::time_point, long>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [&q] {
      auto asked = clock::now();
      pidLookup got = q.lookup("p");
      return std::make_pair(asked, got.ok() ? got.value().at(0) : -1L);
    }));
  }
  for (auto& c : calls) {
    auto [asked, run] = c.get();
    ASSERT_GE(run, 2) << "answered by the lookup before it asked";
    std::lock_guard<std::mutex> l(mu);
    EXPECT_GE(starts[static_cast<size_t>(run - 1)], asked);
  }
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(starts.size(), 2u) << "the callers did not share one lookup";
  EXPECT_GE(starts[1] - starts[0], kSpacing);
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
