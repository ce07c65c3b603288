#include "supervisor/process.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/fs.h"
#include "core/paths.h"
#include "core/run.h"
#include "core/strings.h"

namespace kelod {
namespace {

// Lookups run one at a time, in the order they were asked for: the command
// line of one lookup's pgrep holds its pattern, so a pgrep running beside it
// would be reported as the plug-in. A caller joins a lookup of its pattern
// that waits in the queue and has not started yet, which answers from a
// process table read after the call; so the queue holds at most one waiting
// lookup per pattern, and no caller (the liveness check among many status
// requests) waits for more than those few.
struct lookup {
  std::string pattern;
  bool done = false;
  std::vector<long> pids;
};

struct lookupQueue {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::shared_ptr<lookup>> queue;  // guarded by mu
  bool frontRunning = false;                  // guarded by mu
};

lookupQueue lookups;

// A waiting lookup of pattern to join, or a new one at the end of the queue.
// REQUIRES: lookups.mu held.
std::shared_ptr<lookup> joinOrQueue(const std::string& pattern) {
  for (size_t i = lookups.frontRunning ? 1 : 0; i < lookups.queue.size(); ++i) {
    if (lookups.queue[i]->pattern == pattern) return lookups.queue[i];
  }
  auto l = std::make_shared<lookup>();
  l->pattern = pattern;
  lookups.queue.push_back(l);
  return l;
}

std::vector<long> runPgrep(const std::string& pattern) {
  runResult r = runCapture({"pgrep", "-f", pattern}, false);
  if (r.err) return {};
  return parsePgrepOutput(r.output, static_cast<long>(::getpid()));
}

void signalAll(const std::vector<long>& pids, int sig) {
  for (long pid : pids) ::kill(static_cast<pid_t>(pid), sig);
}

}  // namespace

std::vector<long> parsePgrepOutput(std::string_view out, long self) {
  std::vector<long> pids;
  for (std::string_view field : splitFields(out)) {
    long pid = 0;
    auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(),
                                   pid);
    if (ec != std::errc() || p != field.data() + field.size()) continue;
    if (pid == self) continue;
    pids.push_back(pid);
  }
  return pids;
}

char statState(std::string_view stat) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

std::vector<long> pidsByPattern(const std::string& pattern) {
  std::unique_lock<std::mutex> l(lookups.mu);
  std::shared_ptr<lookup> mine = joinOrQueue(pattern);
  while (!mine->done) {
    if (lookups.frontRunning || lookups.queue.front() != mine) {
      lookups.changed.wait(l);
      continue;
    }
    // Its turn: this caller runs it for everyone who joined.
    lookups.frontRunning = true;
    l.unlock();
    std::vector<long> pids = runPgrep(pattern);
    l.lock();
    mine->pids = std::move(pids);
    mine->done = true;
    lookups.queue.pop_front();
    lookups.frontRunning = false;
    lookups.changed.notify_all();
  }
  return mine->pids;
}

long findPID(const std::string& pattern) {
  auto pids = pidsByPattern(pattern);
  return pids.empty() ? 0 : pids.front();
}

void killByPattern(const std::string& pattern) {
  signalAll(pidsByPattern(pattern), SIGTERM);
}

void stopByPattern(const std::string& pattern) {
  signalAll(pidsByPattern(pattern), SIGINT);
  for (int i = 0; i < 3; ++i) {
    if (pidsByPattern(pattern).empty()) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  signalAll(pidsByPattern(pattern), SIGKILL);
}

bool isKelopluginAlive() {
  long pid = findPID(kPluginPattern);
  if (pid == 0) return false;
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  char st = statState(stat.value());
  return st != 0 && st != 'Z';
}

}  // namespace kelod
