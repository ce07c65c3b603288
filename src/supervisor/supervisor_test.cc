#include "supervisor/supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/paths.h"
#include "core/run.h"
#include "supervisor/launch.h"
#include "supervisor/process.h"

namespace kelod {
namespace {

using namespace std::chrono_literals;

// A scripted world for the loop: queued results for each operation, flags as
// a set, and a log of what was called.
struct fakeWorld {
  std::mutex mu;
  std::deque<Error> ensureResults, startResults, reloadResults, resetResults;
  std::deque<Error> stopResults;
  std::set<std::string> flags;
  bool alive = true;
  Error aliveError;  // when set, the liveness lookup could not run
  std::vector<std::string> calls;
  std::atomic<int> checks{0};
  std::function<void()> reap;         // when set, the health tick's reap
  std::function<void()> atAliveCheck;  // when set, run by each liveness check
  const Event* checkRelease = nullptr;  // when set, each check waits for it
  std::atomic<bool> checkFinished{false};
  threadStarter starter = startThread;
  const state* watched = nullptr;  // when set, msg is noted at each attempt
  std::vector<std::string> msgAtEnsure;

  Error pop(std::deque<Error>& q, const char* name) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(name);
    if (q.empty()) return {};
    Error e = q.front();
    q.pop_front();
    return e;
  }
  std::vector<std::string> callLog() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
  supervisorOps ops() {
    supervisorOps o;
    o.ensurePlugin = [this] {
      if (watched) msgAtEnsure.push_back(watched->copyVolatile().msg);
      return pop(ensureResults, "ensure");
    };
    o.stopLeftover = [this] { return pop(stopResults, "stop leftover"); };
    o.startKeloplugin = [this] { return pop(startResults, "start"); };
    o.hotReload = [this] { return pop(reloadResults, "reload"); };
    o.reset = [this] {
      std::lock_guard<std::mutex> l(mu);
      flags.clear();  // the reset empties the work directory
      calls.push_back("reset");
      return Error{};
    };
    o.isAlive = [this]() -> Result<bool> {
      std::lock_guard<std::mutex> l(mu);
      calls.push_back("alive?");
      if (atAliveCheck) atAliveCheck();
      if (aliveError) return aliveError;
      return alive;
    };
    o.checkAndUpdate = [this] {
      ++checks;
      if (checkRelease) checkRelease->wait();
      checkFinished = true;
    };
    o.startThread = starter;
    o.reapUnwaited = [this] {
      if (reap) reap();
    };
    o.flagPresent = [this](const char* p) {
      std::lock_guard<std::mutex> l(mu);
      return flags.count(p) > 0;
    };
    o.removeFlag = [this](const char* p) {
      std::lock_guard<std::mutex> l(mu);
      flags.erase(p);
    };
    return o;
  }
};

supervisorTiming fast() {
  supervisorTiming t;
  t.firstRetry = 5ms;
  t.laterRetry = 30ms;
  t.health = 20ms;
  t.update = 1h;
  return t;
}

std::string msgOf(const state& st) { return st.copyVolatile().msg; }

// Polls pred for up to 5 s; whether it came to hold.
template <typename Pred>
bool within5s(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

long countOf(fakeWorld& w, const std::string& call) {
  auto log = w.callLog();
  return std::count(log.begin(), log.end(), call);
}

// Runs the loop on its own thread until pred holds (or 5 s pass), then
// cancels it and waits for it to return.
template <typename Pred>
void runUntil(state& st, fakeWorld& w, const supervisorTiming& t, Pred pred) {
  Event cancel;
  std::thread loop([&] { supervise(cancel, st, w.ops(), t); });
  within5s(pred);
  cancel.fire();
  loop.join();
  ASSERT_TRUE(pred());
}

TEST(Supervise, RetriesPreparationWithGrowingWaits) {
  state st("x86_64", "", "", "/pkg");
  fakeWorld w;
  w.ensureResults = {Error::make("query official API: boom"), Error::make("e2"),
                     Error::make("e3")};
  w.watched = &st;
  runUntil(st, w, fast(), [&] { return msgOf(st) == "running"; });
  EXPECT_EQ(w.callLog(),
            (std::vector<std::string>{"ensure", "ensure", "ensure", "ensure",
                                      "stop leftover", "start"}));
  // What each attempt found in msg: the text the previous failure left
  // there for the whole wait. Durations under a second print as 0 here; the
  // texts keep their form.
  EXPECT_EQ(w.msgAtEnsure,
            (std::vector<std::string>{
                "preparing keloplugin",
                "准备失败（query official API: boom），0 秒后重试（第 1 次）",
                "准备失败（e2），0 秒后重试（第 2 次）",
                "准备失败（e3），0 秒后重试（第 3 次）"}));
}

TEST(Supervise, CancelDuringRetryWaitReturnsAtOnce) {
  state st("x86_64", "", "", "/pkg");
  fakeWorld w;
  w.ensureResults = {Error::make("down")};
  supervisorTiming t = fast();
  t.firstRetry = 1h;
  Event cancel;
  std::thread loop([&] { supervise(cancel, st, w.ops(), t); });
  while (msgOf(st).find("准备失败") == std::string::npos) {
    std::this_thread::sleep_for(1ms);
  }
  auto before = std::chrono::steady_clock::now();
  cancel.fire();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(w.callLog(), std::vector<std::string>{"ensure"});
}

// A first launch that fails ends nothing: it is tried again at each health
// tick, the flags and the liveness are looked at only once it succeeded, and
// the hourly update check still runs meanwhile.
TEST(Supervise, FirstLaunchFailureIsTriedAgainAtEachTick) {
  state st("x86_64", "", "", "/pkg");
  fakeWorld w;
  w.startResults = {Error::make("extract: exit status 2 (full)"),
                    Error::make("extract: exit status 2 (full)")};
  w.flags = {kUpdateFlag};  // left by an earlier plug-in: not acted on yet
  std::vector<std::string> msgs;
  runUntil(st, w, fast(), [&] {
    std::string m = msgOf(st);
    if (msgs.empty() || msgs.back() != m) msgs.push_back(m);
    return countOf(w, "start") >= 3 && m == "running";
  });
  EXPECT_EQ(countOf(w, "start"), 3);
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "start failed: extract: exit status 2 (full)"),
            msgs.end());
  auto log = w.callLog();
  auto third = std::find(log.begin(), log.end(), "start");
  third = std::find(std::next(third), log.end(), "start");
  third = std::find(std::next(third), log.end(), "start");
  EXPECT_EQ(std::count(log.begin(), third, "reload"), 0)
      << "a flag acted on before the plug-in ran";
  EXPECT_EQ(std::count(log.begin(), third, "alive?"), 0);
}

TEST(Supervise, HealthCheckOrderAndTexts) {
  const struct {
    const char* name;
    std::set<std::string> flags;
    bool alive;
    std::deque<Error> startResults;  // after the first launch
    std::deque<Error> reloadResults;
    const char* wantCall;
    const char* wantMsg;
  } cases[] = {
      {"both flags: only the reset",
       {kUninstallFlag, kUpdateFlag},
       true,
       {},
       {},
       "reset",
       "running (waiting for binding)"},
      {"update flag", {kUpdateFlag}, true, {}, {}, "reload", "running"},
      {"update fails",
       {kUpdateFlag},
       true,
       {},
       {Error::make("query API: x")},
       "reload",
       "hot-reload failed: query API: x"},
      {"dead plug-in", {}, false, {}, {}, "start", "running"},
      {"restart fails",
       {},
       false,
       {Error::make("extract: bad")},
       {},
       "start",
       "restart failed: extract: bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state st("x86_64", "", "", "/pkg");
    fakeWorld w;
    w.flags = c.flags;
    w.alive = c.alive;
    w.startResults = {Error{}};
    // A failing restart keeps failing, so a tick that slips in before the
    // loop is cancelled finds the same world.
    for (int i = 0; i < 100; ++i) {
      for (const auto& e : c.startResults) w.startResults.push_back(e);
    }
    w.reloadResults = c.reloadResults;
    runUntil(st, w, fast(), [&] {
      auto log = w.callLog();
      return std::count(log.begin(), log.end(), c.wantCall) >=
             (std::string(c.wantCall) == "start" ? 2 : 1);
    });
    auto log = w.callLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "reload"),
              std::string(c.wantCall) == "reload" ? 1 : 0);
    // The flags were removed before acting.
    EXPECT_TRUE(w.flags.empty());
    // A leftover plug-in is stopped before the first launch only.
    EXPECT_EQ(countOf(w, "stop leftover"), 1);
    EXPECT_EQ(msgOf(st), c.wantMsg);
  }
}

TEST(Supervise, LivePluginAndNoFlagChangesNothing) {
  state st("x86_64", "", "", "/pkg");
  fakeWorld w;
  runUntil(st, w, fast(), [&] {
    auto log = w.callLog();
    return std::count(log.begin(), log.end(), "alive?") >= 3;
  });
  EXPECT_EQ(msgOf(st), "running");
  auto log = w.callLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "start"), 1);
}

// A lookup that could not run (no pipe with every descriptor taken, no
// pgrep) says nothing of the plug-in: no restart, no twin.
TEST(Supervise, UnknownLivenessRestartsNothing) {
  state st("x86_64", "", "", "/pkg");
  fakeWorld w;
  w.aliveError = Error::make("pgrep: pipe: Too many open files");
  runUntil(st, w, fast(), [&] { return countOf(w, "alive?") >= 3; });
  EXPECT_EQ(countOf(w, "start"), 1);
  EXPECT_EQ(msgOf(st), "running");
}

// Before the first launch, a stop that cannot tell whether a plug-in is
// left is tried again; the launch waits for it.
TEST(Supervise, FirstLaunchWaitsUntilTheLeftoverStopCanTell) {
  state st("x86_64", "", "", "/pkg");
  fakeWorld w;
  w.stopResults = {Error::make("cannot tell whether keloplugin already runs"),
                   Error::make("cannot tell whether keloplugin already runs")};
  runUntil(st, w, fast(), [&] { return msgOf(st) == "running"; });
  EXPECT_EQ(w.callLog(),
            (std::vector<std::string>{"ensure", "stop leftover",
                                      "stop leftover", "stop leftover",
                                      "start"}));
}

TEST(Supervise, CancelWhileTheLeftoverStopCannotTellLaunchesNothing) {
  state st("x86_64", "", "", "/pkg");
  fakeWorld w;
  for (int i = 0; i < 1000; ++i) w.stopResults.push_back(Error::make("no"));
  supervisorTiming t = fast();
  t.firstRetry = 1h;
  Event cancel;
  std::thread loop([&] { supervise(cancel, st, w.ops(), t); });
  ASSERT_TRUE(within5s([&] { return countOf(w, "stop leftover") >= 1; }));
  cancel.fire();
  loop.join();
  EXPECT_EQ(countOf(w, "start"), 0);
}

// The process state letter of pid, or 0 once it is gone.
char stateOf(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  return stat.ok() ? statState(stat.value()) : 0;
}

// A plug-in child whose waiter task could not be started, and that has
// died, is reaped by the health tick before its check looks for the
// plug-in: no zombie is left by then.
TEST(Supervise, HealthTickReapsADeadChildBeforeItsCheck) {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Result<pid_t> child = spawnProcess("/bin/true", {"/bin/true"}, "/", null);
  ::close(null);
  ASSERT_TRUE(child.ok()) << child.error().message();
  pid_t pid = child.value();
  testing::internal::CaptureStderr();
  reapInBackground(pid, [](std::function<void()>) -> Result<std::thread> {
    return Error::sys("start thread", "", EAGAIN);
  });
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(within5s([&] { return stateOf(pid) == 'Z'; }));

  state st("x86_64", "", "", "/pkg");
  fakeWorld w;
  w.reap = reapUnwaited;
  std::vector<char> atChecks;  // the child's state at each check
  w.atAliveCheck = [&] { atChecks.push_back(stateOf(pid)); };
  runUntil(st, w, fast(), [&] { return countOf(w, "alive?") >= 2; });
  ASSERT_GE(atChecks.size(), 2u);
  for (char c : atChecks) EXPECT_NE(c, 'Z') << "a zombie was left at a check";
}

TEST(Supervise, UpdateTicksStartChecksWithoutWaiting) {
  state st("x86_64", "", "", "/pkg");
  fakeWorld w;
  Event release;
  w.checkRelease = &release;
  supervisorTiming t = fast();
  t.update = 10ms;
  Event cancel;
  std::thread loop([&] { supervise(cancel, st, w.ops(), t); });
  // While the first check blocks, the tick that started it has returned:
  // health ticks go on, and later update ticks start no second check.
  bool ticksGoOn =
      within5s([&] { return w.checks == 1 && countOf(w, "alive?") >= 3; });
  int checksWhileBlocked = w.checks;
  release.fire();
  // Once it has finished, the next update tick starts another.
  bool nextCheck = within5s([&] { return w.checks >= 2; });
  cancel.fire();
  loop.join();
  EXPECT_TRUE(ticksGoOn);
  EXPECT_EQ(checksWhileBlocked, 1);
  EXPECT_TRUE(nextCheck);
}

TEST(Supervise, CancelWaitsForACheckUnderWay) {
  state st("x86_64", "", "", "/pkg");
  fakeWorld w;
  Event release;
  w.checkRelease = &release;
  supervisorTiming t = fast();
  t.update = 10ms;
  Event cancel;
  std::thread loop([&] { supervise(cancel, st, w.ops(), t); });
  ASSERT_TRUE(within5s([&] { return w.checks == 1; }));
  cancel.fire();
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release.fire();
  });
  loop.join();
  // The loop returned only after its check had ended.
  EXPECT_TRUE(w.checkFinished);
  releaser.join();
}

TEST(Supervise, UpdateCheckWithoutAThreadIsSkippedWithALine) {
  state st("x86_64", "", "", "/pkg");
  fakeWorld w;
  w.starter = [](std::function<void()>) -> Result<std::thread> {
    return Error::sys("start thread", "", EAGAIN);
  };
  supervisorTiming t = fast();
  t.update = 10ms;
  testing::internal::CaptureStderr();
  runUntil(st, w, t, [&] { return countOf(w, "alive?") >= 3; });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.checks, 0);
  EXPECT_NE(err.find("kelod: update check skipped: start thread: Resource "
                     "temporarily unavailable\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(msgOf(st), "running");
}

}  // namespace
}  // namespace kelod
