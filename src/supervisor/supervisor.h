#pragma once
#include <chrono>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/event.h"
#include "core/state.h"

namespace kelod {

// Prepares the package cache (retrying without end), launches the plug-in,
// then every health tick reacts to the cloud's flags or restarts a dead
// plug-in, and every update tick starts an update check. Returns when cancel
// fires or the first launch fails. Sets every msg. Supervision task.
void runSupervisor(const Event& cancel, state& st, const std::string& pkgDir);

// The intervals of the loop; tests shorten them.
struct supervisorTiming {
  std::chrono::milliseconds firstRetry{5000};
  std::chrono::milliseconds laterRetry{30000};
  std::chrono::milliseconds health{5000};
  std::chrono::milliseconds update{3600 * 1000};
};

// What the loop does to the world; runSupervisor wires the real operations.
struct supervisorOps {
  std::function<Error()> ensurePlugin;
  std::function<Error()> startKeloplugin;
  std::function<bool()> isAlive;
  std::function<Error()> hotReload;
  std::function<Error()> reset;
  std::function<void()> checkAndUpdate;  // the loop runs it on its own task
  std::function<bool(const char* path)> flagPresent;
  std::function<void(const char* path)> removeFlag;
};

// The loop itself, over the given operations and intervals.
void supervise(const Event& cancel, state& st, const supervisorOps& ops,
               const supervisorTiming& timing);

}  // namespace kelod
