#pragma once
#include <chrono>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/event.h"
#include "core/state.h"
#include "core/task.h"

namespace kelod {

// Prepares the package cache (retrying without end), launches the plug-in
// (trying again at every health tick while that fails), then every health
// tick reacts to the cloud's flags or restarts a dead plug-in, and every
// update tick starts an update check. Returns when cancel fires. Sets every
// msg. Supervision task.
void runSupervisor(const Event& cancel, state& st);

// The intervals of the loop; tests shorten them.
struct supervisorTiming {
  std::chrono::milliseconds firstRetry{5000};
  std::chrono::milliseconds laterRetry{30000};
  std::chrono::milliseconds health{5000};
  std::chrono::milliseconds update{3600 * 1000};
  // At most one line this often while one failure repeats.
  std::chrono::milliseconds report{5 * 60 * 1000};
};

// What the loop does to the world; runSupervisor wires the real operations.
struct supervisorOps {
  std::function<Error()> ensurePlugin;
  // Before the first launch: stops a plug-in that is already running (one
  // left by a kelod that was killed outright), so that there is never a twin.
  // An error means it could not tell whether one is left; the loop then
  // waits and tries again before it launches.
  std::function<Error()> stopLeftover;
  std::function<Error()> startKeloplugin;
  // Whether the plug-in runs; an error when the lookup could not run, and
  // then the health check does nothing on that tick.
  std::function<Result<bool>()> isAlive;
  std::function<Error()> hotReload;
  std::function<Error()> reset;
  // The loop runs it on its own task, started through startThread; when
  // none can be started, the check is skipped with a line.
  std::function<void()> checkAndUpdate;
  threadStarter startThread;
  std::function<bool(const char* path)> flagPresent;
  std::function<void(const char* path)> removeFlag;
  // At every health tick, before the check: reaps plug-in children that have
  // no waiter task.
  std::function<void()> reapUnwaited;
};

// The loop itself, over the given operations and intervals. An update check
// still running when cancel fires is waited for before it returns.
void supervise(const Event& cancel, state& st, const supervisorOps& ops,
               const supervisorTiming& timing);

}  // namespace kelod
