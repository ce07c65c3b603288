#pragma once
#include <sys/types.h>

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
};

// Runs argv[0] (searched on PATH when it has no "/") with argv, no shell,
// standard input from the null device, and waits for it. Standard output is
// captured; standard error is captured with it when mergeStderr, else sent to
// the null device. Descriptors other than 0-2 are not inherited. Any thread.
runResult runCapture(const std::vector<std::string>& argv, bool mergeStderr);

// Starts program (a path) with argv in directory cwd, standard input from the
// null device and standard output and error to outFd. The environment,
// process group and signal dispositions are inherited; descriptors other than
// 0-2 are not. Returns the child's pid; the caller must reap it.
Result<pid_t> spawnProcess(const std::string& program,
                           const std::vector<std::string>& argv,
                           const std::string& cwd, int outFd);

}  // namespace kelod
