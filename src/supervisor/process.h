#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/run.h"

namespace kelod {

// Process lookups by full command line, answered afresh from the process
// table with `pgrep -f PATTERN`. A lookup that could not run (no pipe, no
// process to run pgrep in, no pgrep, pgrep past its time limit or failing)
// answers an error: nobody knows then which processes match, and that must
// never pass for "none" (the health check would start a twin, a reset would
// wipe the work directory under a running plug-in). Any thread.

// The pids of a lookup, or why it could not run.
using pidLookup = Result<std::vector<long>>;

// How long one pgrep may run. It reads a few hundred /proc entries and
// takes milliseconds even on a small router; one that hangs (on the /proc
// entry of a process stuck in the kernel) must not hold up the health check,
// every status request and the shutdown, which all wait in one queue.
constexpr auto kPgrepLimit = std::chrono::seconds(3);

// Pids printed by pgrep, in its order, without non-numeric fields and without
// self. Pure.
std::vector<long> parsePgrepOutput(std::string_view out, long self);

// The lookup's answer from how pgrep ran: its pids when it exited 0, none
// when it exited 1 (nothing matched), else the error. Pure.
pidLookup pgrepAnswer(const runResult& r, long self);

// The state letter of a /proc/<pid>/stat text (two places after the last
// ")"), or 0 when there is none. Pure.
char statState(std::string_view stat);

// Runs lookups one at a time, in the order they were asked for: the command
// line of one lookup's pgrep holds its pattern, so a pgrep running beside it
// would be reported as the plug-in. A caller joins a lookup of its pattern
// that waits in the queue and has not started yet, which answers from a
// process table read after the call; so the queue holds at most one waiting
// lookup per pattern, and no caller (the liveness check among many status
// requests) waits for more than those few. A runner that fails in any way,
// throwing included, answers an error to its lookup and the queue goes on.
class lookupQueue {
 public:
  using runner = std::function<pidLookup(const std::string& pattern)>;
  explicit lookupQueue(runner run) : run_(std::move(run)) {}
  pidLookup lookup(const std::string& pattern);

 private:
  struct pending {
    std::string pattern;
    bool done = false;
    pidLookup pids = std::vector<long>{};
  };
  std::shared_ptr<pending> joinOrQueue(const std::string& pattern);
  pidLookup runGuarded(const std::string& pattern);

  const runner run_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<pending>> queue_;  // guarded by mu_
  bool frontRunning_ = false;                   // guarded by mu_
};

pidLookup pidsByPattern(const std::string& pattern);
// The first of pidsByPattern, or 0 when there is none.
Result<long> findPID(const std::string& pattern);
// SIGTERM to every match; does not wait. A lookup that could not run
// signals nothing.
void killByPattern(const std::string& pattern);
// Looks the patterns up until none matches or the deadline has passed,
// pausing between looks; then SIGKILL to every match that is left. Returns
// an error, and kills nothing it could not find, when the last lookup could
// not run: then it cannot tell whether anything is left.
Error killLeftovers(const std::vector<std::string>& patterns,
                    std::chrono::steady_clock::time_point deadline,
                    std::chrono::milliseconds pause);
// Stops every match: sig to each, up to three 1 s waits while any remains,
// then SIGKILL to what is left. An error, before anything is signalled when
// the first lookup could not run, means the caller cannot take the
// processes for gone.
Error stopByPattern(const std::string& pattern, int sig);
// Whether the first plug-in process exists and is not a zombie; an error
// when the lookup could not run.
Result<bool> isKelopluginAlive();

}  // namespace kelod
