#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace kelod {

// The outcome of running a tool to its end.
struct runResult {
  std::string output;  // captured standard output (and error, when merged)
  // Null when the tool ran and exited 0. Otherwise the reason: the spawn's
  // platform error, "exit status N" or "signal: NAME".
  Error err;
  // The tool's exit status when it ran and exited, else -1.
  int exitStatus = -1;
};

// Runs argv[0] (searched on PATH when it has no "/") with argv, no shell,
// standard input from the null device, and waits for it. Standard output is
// captured; standard error is captured with it when mergeStderr, else sent to
// the null device. Descriptors other than 0-2 are not inherited. With a
// limit, a tool still running when it has passed is killed (SIGKILL) and the
// error is "ARGV0: timed out after N ms"; its output so far is kept. Any
// thread.
runResult runCapture(const std::vector<std::string>& argv, bool mergeStderr,
                     std::optional<std::chrono::milliseconds> limit = {});

// Whether an executable file named name lies in a directory of the search
// path PATH (the C library's default when it is unset), as runCapture would
// find it. Reads the environment: call it before any thread starts.
bool onSearchPath(const std::string& name);

// Starts program (a path) with argv in directory cwd, standard input from the
// null device and standard output and error to outFd. With ownGroup the
// child leads a process group of its own, which what it starts inherits;
// else it stays in kelod's. The environment and signal dispositions are
// inherited, but for SIGPIPE,
// which every child of runCapture and spawnProcess starts with at its
// default (kelod itself ignores it); descriptors other than 0-2 are not
// inherited. Returns the child's pid; the caller must reap it.
Result<pid_t> spawnProcess(const std::string& program,
                           const std::vector<std::string>& argv,
                           const std::string& cwd, int outFd,
                           bool ownGroup = false);

}  // namespace kelod
