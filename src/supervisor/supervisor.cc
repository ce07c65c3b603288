#include "supervisor/supervisor.h"

#include <atomic>
#include <thread>

#include "cache/cache.h"
#include "core/diag.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/strings.h"
#include "supervisor/launch.h"
#include "supervisor/process.h"
#include "supervisor/reload.h"
#include "supervisor/ticker.h"

namespace kelod {
namespace {

using clock = ticker::clock;

std::string retryMsg(const Error& err, long waitSec, int attempt) {
  return "准备失败（" + err.message() + "），" + std::to_string(waitSec) +
         " 秒后重试（第 " + std::to_string(attempt) + " 次）";
}

// Stops a plug-in left running before the first launch, trying again every
// wait while it cannot tell whether one is left; false when cancel fired
// first.
bool stopLeftover(const Event& cancel, const supervisorOps& ops,
                  const supervisorTiming& timing) {
  repeatedFailure waits(timing.report);
  for (;;) {
    Error err = ops.stopLeftover();
    if (!err) {
      waits.ended("kelod: first launch goes ahead", clock::now());
      return true;
    }
    long waitSec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(timing.firstRetry)
            .count());
    waits.failed("kelod: first launch waits: " + err.message() +
                     "; trying again in " + std::to_string(waitSec) + "s",
                 clock::now(), err.message());
    if (cancel.waitFor(timing.firstRetry)) return false;
  }
}

// Retries ensurePlugin until it succeeds; false when cancel fired first.
bool prepare(const Event& cancel, state& st, const supervisorOps& ops,
             const supervisorTiming& timing) {
  st.setMsg("preparing keloplugin");
  repeatedFailure failures(timing.report);
  for (int attempt = 0;;) {
    Error err = ops.ensurePlugin();
    if (!err) {
      failures.ended("kelod: keloplugin package ready", clock::now());
      return true;
    }
    auto wait = attempt == 0 ? timing.firstRetry : timing.laterRetry;
    ++attempt;
    long waitSec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    st.setMsg(retryMsg(err, waitSec, attempt));
    failures.failed("kelod: ensurePlugin failed (attempt " +
                        std::to_string(attempt) + "): " + err.message() +
                        ", retry in " + std::to_string(waitSec) + "s",
                    clock::now(), err.message());
    if (cancel.waitFor(wait)) return false;
  }
}

// The failures the health check may meet at every tick for days, each
// written as repeatedFailure allows.
struct healthReports {
  explicit healthReports(clock::duration every)
      : lookup(every), deaths(every), reload(every), reset(every) {}
  repeatedFailure lookup;  // the plug-in could not be looked up
  repeatedFailure deaths;  // found dead: a crash loop, a launch that fails
  repeatedFailure reload;  // hot reloads that fail
  repeatedFailure reset;   // resets that fail
};

void onUninstallFlag(state& st, const supervisorOps& ops, healthReports& r) {
  if (r.reset.due(clock::now())) {
    diag(
        "kelod: cloud uninstall flag detected (user unbound router), "
        "resetting to initial state");
  }
  st.setMsg("cloud unbind, resetting");
  ops.removeFlag(kUninstallFlag);
  if (Error err = ops.reset()) {
    r.reset.failed("kelod: reset failed: " + err.message(), clock::now(),
                   err.message());
    st.setMsg("reset failed: " + err.message());
  } else {
    r.reset.ended("kelod: reset done", clock::now());
    st.setMsg("running (waiting for binding)");
  }
}

void onUpdateFlag(state& st, const supervisorOps& ops, healthReports& r) {
  if (r.reload.due(clock::now())) {
    diag("kelod: cloud update flag detected, hot-reloading");
  }
  st.setMsg("cloud update, hot-reloading");
  ops.removeFlag(kUpdateFlag);
  if (Error err = ops.hotReload()) {
    r.reload.failed("kelod: hot-reload failed: " + err.message(),
                    clock::now(), err.message());
    st.setMsg("hot-reload failed: " + err.message());
  } else {
    r.reload.ended("kelod: hot-reload done", clock::now());
    st.setMsg("running");
  }
}

void healthCheck(state& st, const supervisorOps& ops, healthReports& r) {
  if (ops.flagPresent(kUninstallFlag)) return onUninstallFlag(st, ops, r);
  if (ops.flagPresent(kUpdateFlag)) return onUpdateFlag(st, ops, r);
  Result<bool> alive = ops.isAlive();
  if (!alive.ok()) {
    // Not knowing is not "dead": a restart now would start a twin beside a
    // plug-in that runs, in a work directory emptied under it.
    r.lookup.failed("kelod: cannot tell whether keloplugin runs: " +
                        alive.error().message() +
                        "; looking again at the next health check",
                    clock::now(), alive.error().message());
    return;
  }
  r.lookup.ended("kelod: keloplugin can be looked up again", clock::now());
  if (alive.value()) {
    r.deaths.ended("kelod: keloplugin keeps running", clock::now());
    return;
  }
  r.deaths.failed("kelod: keloplugin died, restarting", clock::now());
  st.setMsg("keloplugin died, restarting");
  if (Error err = ops.startKeloplugin()) {
    st.setMsg("restart failed: " + err.message());
  } else {
    st.setMsg("running");
  }
}

// The first launch, or a try again after it failed; whether it succeeded.
bool firstLaunch(state& st, const supervisorOps& ops,
                 repeatedFailure& failures) {
  st.setMsg("starting keloplugin");
  if (Error err = ops.startKeloplugin()) {
    st.setMsg("start failed: " + err.message());
    failures.failed("kelod: first launch failed: " + err.message() +
                        "; trying again at the next health check",
                    clock::now(), err.message());
    return false;
  }
  failures.ended("kelod: keloplugin started", clock::now());
  st.setMsg("running");
  return true;
}

// The update check's task. A new check starts only when the previous one
// has finished: two checks would download into the same cache at once, and
// the package path must always hold a whole package. The task is joined
// before the loop returns, so no check outlives the loop that started it.
class updateTask {
 public:
  explicit updateTask(const supervisorOps& ops) : ops_(ops) {}
  ~updateTask() {
    if (thread_.joinable()) thread_.join();
  }
  updateTask(const updateTask&) = delete;
  updateTask& operator=(const updateTask&) = delete;

  // Starts a check unless one still runs; never waits for a check.
  void start() {
    if (busy_.load()) return;
    if (thread_.joinable()) thread_.join();  // finished: returns at once
    busy_.store(true);
    // this outlives the task: the destructor joins it.
    Result<std::thread> t = ops_.startThread([this] {
      ops_.checkAndUpdate();
      busy_.store(false);
    });
    if (!t.ok()) {
      busy_.store(false);
      diag("kelod: update check skipped: " + t.error().message());
      return;
    }
    thread_ = std::move(t.value());
  }

 private:
  const supervisorOps& ops_;
  std::atomic<bool> busy_{false};
  std::thread thread_;
};

}  // namespace

void supervise(const Event& cancel, state& st, const supervisorOps& ops,
               const supervisorTiming& timing) {
  if (!prepare(cancel, st, ops, timing)) return;
  st.setMsg("starting keloplugin");
  if (!stopLeftover(cancel, ops, timing)) return;
  // A first launch that fails (a /tmp full for a moment, a package that
  // cannot be unpacked) is tried again at every health tick, and the hourly
  // update check may bring a package that works. Ending kelod instead would
  // leave the router without its plug-in: procd restarts kelod a few times
  // and then gives up for good.
  repeatedFailure startFailures(timing.report);
  bool launched = firstLaunch(st, ops, startFailures);
  auto started = clock::now();
  ticker health(started, timing.health);
  ticker update(started, timing.update);
  updateTask updateCheck(ops);
  healthReports reports(timing.report);
  for (;;) {
    if (cancel.waitUntil(std::min(health.due(), update.due()))) return;
    auto now = clock::now();
    if (update.take(now)) updateCheck.start();
    if (health.take(now)) {
      ops.reapUnwaited();
      if (launched) {
        healthCheck(st, ops, reports);
      } else {
        launched = firstLaunch(st, ops, startFailures);
      }
    }
  }
}

void runSupervisor(const Event& cancel, state& st) {
  const packagePaths& pkg = st.paths;
  supervisorOps ops;
  ops.ensurePlugin = [&] {
    return ensurePlugin(st.arch, pkg.cacheDir, pkg.package, pkg.md5File);
  };
  ops.stopLeftover = stopLeftoverPlugin;
  ops.startKeloplugin = [&] { return startKeloplugin(st); };
  ops.isAlive = isKelopluginAlive;
  ops.hotReload = [&] { return hotReload(st); };
  ops.reset = [&] { return resetToInitialState(st); };
  // The check task is joined before supervise returns, so what it borrows
  // outlives it.
  ops.checkAndUpdate = [&] {
    checkAndUpdate(st.arch, pkg.package, pkg.md5File);
  };
  ops.startThread = startThread;
  ops.flagPresent = [](const char* path) { return statPath(path).has_value(); };
  ops.removeFlag = [](const char* path) { removeFile(path); };
  ops.reapUnwaited = reapUnwaited;
  supervise(cancel, st, ops, supervisorTiming{});
}

}  // namespace kelod
