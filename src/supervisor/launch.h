#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/state.h"
#include "core/task.h"

namespace kelod {

// Empties and refills the work directory from the cached package, makes sure
// a configuration exists, and spawns the plug-in with its output appended to
// its log. Records the pid (state and pid file) and, when one is found, the
// version. A waiter task reaps the child. Supervision task only.
Error startKeloplugin(state& st);

// Reaps the child pid on a waiter task started through start. When no task
// can be started, writes a line saying so and keeps the pid for
// reapUnwaited. Any thread.
void reapInBackground(pid_t pid, const threadStarter& start);

// Reaps, without waiting, every child kept by reapInBackground that has
// ended. Called at every health tick. Any thread.
void reapUnwaited();

// Stops every process that the plug-in's pattern finds (SIGINT, a short
// wait, SIGKILL), with a line naming them; nothing when none runs. Before
// the first launch, so that a plug-in left by a kelod that was killed
// outright does not get a twin. An error when a lookup could not run: the
// caller must not launch then. Supervision task.
Error stopLeftoverPlugin();

// Ends launching for good: once it returns, this process spawns no plug-in
// any more, and a spawn that was under way has finished, so that a process
// lookup finds its child. For the shutdown, before it terminates the
// plug-in. Any thread.
void stopLaunching();

// The package to launch from: the first existing of the packages under each
// "-pkg ROOT" pair of this process's command line, then the two fixed
// candidates; empty when none exists.
std::string findCacheTar();

// The package candidates named by a NUL-separated command line, in order.
// Pure.
std::vector<std::string> packageCandidates(std::string_view cmdline);

// The version of the unpacked plug-in: a VERSION or version file, trimmed,
// else the first "version=" line of the configuration; empty when none.
std::string detectVersion();

// The value of the first "version=" line of a configuration text, untrimmed;
// nullopt when no line begins so. Pure.
std::optional<std::string> firstVersionLine(std::string_view conf);

}  // namespace kelod
