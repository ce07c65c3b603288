#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
// that has not started yet, which answers from a process table read after
// the call; so the queue holds at most one waiting lookup per pattern, and
// no caller (the liveness check among many status requests) waits for more
// than those few. Lookups of one pattern start at least `spacing` apart:
// every status page asks once a second, and the callers that arrive within
// that time share one pgrep rather than each starting its own, while none
// is answered from a lookup that began before it asked. A runner that fails
// in any way, throwing included, answers an error to its lookup and the
// queue goes on.
class lookupQueue {
 public:
  using runner = std::function<pidLookup(const std::string& pattern)>;
  using clock = std::chrono::steady_clock;
  explicit lookupQueue(runner run, clock::duration spacing = {})
      : run_(std::move(run)), spacing_(spacing) {}
  pidLookup lookup(const std::string& pattern);

 private:
  struct pending {
    std::string pattern;
    bool started = false;
    bool done = false;
    pidLookup pids = std::vector<long>{};
  };
  std::shared_ptr<pending> joinOrQueue(const std::string& pattern);
  pidLookup runGuarded(const std::string& pattern);

  const runner run_;
  const clock::duration spacing_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<pending>> queue_;  // guarded by mu_
  bool frontRunning_ = false;                   // guarded by mu_
  // When the last lookup of each pattern started; guarded by mu_.
  std::map<std::string, clock::time_point> lastStart_;
};

// How far apart the process lookups of one pattern start: twenty pages
// open at once then cost two pgreps a second rather than twenty, and no
// answer of /api waits more than half a second for its lookup.
constexpr auto kLookupSpacing = std::chrono::milliseconds(500);

// What kelod reads of one process to tell whether it is one of the
// plug-in's: the target of /proc/PID/exe, the arguments of
// /proc/PID/cmdline, and from /proc/PID/stat its process group and its start
// time (clock ticks after boot).
struct procInfo {
  std::string exe;  // empty when unreadable (a kernel thread, gone)
  std::vector<std::string> argv;
  char state = 0;  // the state letter; 'Z' for a zombie
  long pgid = 0;
  unsigned long long startTime = 0;
};

// The process group and start time in a /proc/PID/stat text (fields 5 and
// 22, counted after the last ")"); false when the text ends before. Pure.
bool parseStatIds(std::string_view stat, long& pgid,
                  unsigned long long& startTime);

// The arguments of a /proc/PID/cmdline text (each ended by a NUL). Pure.
std::vector<std::string> parseCmdline(std::string_view cmdline);

// A process group that kelod started a plug-in in: the plug-in's pid, which
// is the group's id, and its start time.
struct pluginGroup {
  long pgid = 0;
  unsigned long long startTime = 0;
};

// Whether p is one of the plug-in's processes, which only kelod may kill:
// - its executable is the plug-in (also after the work directory was
//   emptied under it, when the kernel adds " (deleted)");
// - it is a script interpreter (a shell) running the plug-in, or runs it as
//   its first argument;
// - with withMonitor, the same for the monitor script, by its file name;
// - it lies in a group kelod started a plug-in in and started no earlier
//   than that plug-in: what the plug-in started.
// A zombie is none of them: it has ended, and no signal reaches it.
// A process that only names the plug-in's path among its arguments (a
// `tail -f` of its log, an editor) is none of these. Pure.
bool isPluginProcess(const procInfo& p, const std::vector<pluginGroup>& groups,
                     bool withMonitor);

// Whether the command line, its arguments joined by blanks as pgrep -f reads
// it, contains pattern; "." in pattern matches any byte, as in pgrep's
// regular expressions (the patterns kelod uses hold no other operator).
// Pure.
bool cmdlineMatches(const std::vector<std::string>& argv,
                    std::string_view pattern);

// Remembers the group of a plug-in just started in a group of its own (its
// pid). Any thread.
void rememberPluginGroup(long pid);

// What /proc tells of pid, or nullopt once it is gone.
std::optional<procInfo> readProcInfo(long pid);

// Sends sig to pid only if the process that has that pid now still passes
// check. The process is pinned first (a pidfd), so the check and the signal
// reach the same process even when pid was freed and taken by another in
// between; on a kernel without pidfds the signal follows the check at once.
// True when the signal was sent.
bool signalIfStill(long pid, int sig,
                   const std::function<bool(const procInfo&)>& check);

pidLookup pidsByPattern(const std::string& pattern);
// The first of pidsByPattern, or 0 when there is none.
Result<long> findPID(const std::string& pattern);
// The matches of pattern that are the plug-in's own processes
// (isPluginProcess; withMonitor for the monitor's pattern), in pgrep's
// order. An admin's `tail -f` of the plug-in's log matches the pattern, and
// taken for the plug-in it would keep a dead plug-in from being restarted
// and get the signals meant for it.
pidLookup pluginPIDs(const std::string& pattern, bool withMonitor = false);
// The first of pluginPIDs of the plug-in's pattern, or 0 when there is none.
Result<long> findPluginPID();
// SIGTERM to every match that is one of the plug-in's processes, checked
// again when it is signalled; does not wait. A lookup that could not run
// signals nothing.
void killByPattern(const std::string& pattern);
// The plug-in's processes (isPluginProcess) that run now, found in /proc
// without pgrep; an error when /proc cannot be listed.
pidLookup pluginProcesses(bool withMonitor);
// Waits until none of the plug-in's processes is left (with withMonitor, nor
// the monitor), looking every pause, but not past the deadline and not
// before notBefore; then SIGKILL to those of them still left. Nothing else
// is ever killed, however its command line reads. An error when /proc could
// not be read at the end: then it cannot tell whether anything is left.
Error killLeftovers(bool withMonitor,
                    std::chrono::steady_clock::time_point deadline,
                    std::chrono::milliseconds pause,
                    std::chrono::steady_clock::time_point notBefore = {});
// Stops the plug-in: sig to every match of pattern that is one of the
// plug-in's processes, then waits
// at least minWait and until the plug-in's processes are gone, for up to
// 3 s, and SIGKILL to those of them still left. An error, before anything
// is signalled when the first lookup could not run, means the caller cannot
// take the processes for gone.
Error stopByPattern(const std::string& pattern, int sig,
                    std::chrono::milliseconds minWait = {});
// Whether the first plug-in process (findPluginPID) exists and is not a
// zombie; an error when the lookup could not run.
Result<bool> isKelopluginAlive();

}  // namespace kelod
