#include "supervisor/process.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <exception>
#include <thread>

#include "core/fs.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kelod {
namespace {

pidLookup runPgrep(const std::string& pattern) {
  runResult r = runCapture({"pgrep", "-f", pattern}, false, kPgrepLimit);
  return pgrepAnswer(r, static_cast<long>(::getpid()));
}

lookupQueue& lookups() {
  // Never destroyed: a detached task may still look up while the process
  // exits.
  static lookupQueue* q = new lookupQueue(runPgrep);
  return *q;
}

void signalAll(const std::vector<long>& pids, int sig) {
  for (long pid : pids) ::kill(static_cast<pid_t>(pid), sig);
}

Error cannotTell(const std::string& what, const Error& cause) {
  return Error::wrap("cannot tell whether " + what + " is left", cause);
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

pidLookup pgrepAnswer(const runResult& r, long self) {
  if (!r.err) return parsePgrepOutput(r.output, self);
  if (r.exitStatus == 1) return std::vector<long>{};
  return Error::wrap("pgrep", r.err);
}

char statState(std::string_view stat) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

std::shared_ptr<lookupQueue::pending> lookupQueue::joinOrQueue(
    const std::string& pattern) {
  for (size_t i = frontRunning_ ? 1 : 0; i < queue_.size(); ++i) {
    if (queue_[i]->pattern == pattern) return queue_[i];
  }
  auto l = std::make_shared<pending>();
  l->pattern = pattern;
  queue_.push_back(l);
  return l;
}

pidLookup lookupQueue::runGuarded(const std::string& pattern) {
  try {
    return run_(pattern);
  } catch (const std::exception& e) {
    return Error::make(std::string("pgrep: ") + e.what());
  } catch (...) {
    return Error::make("pgrep: unknown failure");
  }
}

pidLookup lookupQueue::lookup(const std::string& pattern) {
  std::unique_lock<std::mutex> l(mu_);
  std::shared_ptr<pending> mine = joinOrQueue(pattern);
  while (!mine->done) {
    if (frontRunning_ || queue_.front() != mine) {
      changed_.wait(l);
      continue;
    }
    // Its turn: this caller runs it for everyone who joined.
    frontRunning_ = true;
    l.unlock();
    pidLookup pids = runGuarded(pattern);
    l.lock();
    mine->pids = std::move(pids);
    mine->done = true;
    queue_.pop_front();
    frontRunning_ = false;
    changed_.notify_all();
  }
  return mine->pids;
}

pidLookup pidsByPattern(const std::string& pattern) {
  return lookups().lookup(pattern);
}

Result<long> findPID(const std::string& pattern) {
  pidLookup pids = pidsByPattern(pattern);
  if (!pids.ok()) return pids.error();
  return pids.value().empty() ? 0L : pids.value().front();
}

void killByPattern(const std::string& pattern) {
  if (pidLookup pids = pidsByPattern(pattern); pids.ok()) {
    signalAll(pids.value(), SIGTERM);
  }
}

Error killLeftovers(const std::vector<std::string>& patterns,
                    std::chrono::steady_clock::time_point deadline,
                    std::chrono::milliseconds pause) {
  using clock = std::chrono::steady_clock;
  // Every pattern's lookup, or the first that could not run.
  auto lookAll = [&patterns]() -> pidLookup {
    std::vector<long> all;
    for (const auto& p : patterns) {
      pidLookup pids = pidsByPattern(p);
      if (!pids.ok()) return cannotTell(p, pids.error());
      all.insert(all.end(), pids.value().begin(), pids.value().end());
    }
    return all;
  };
  while (clock::now() < deadline) {
    pidLookup left = lookAll();
    // A lookup that could not run says nothing: waiting goes on.
    if (left.ok() && left.value().empty()) return {};
    auto rest = deadline - clock::now();
    if (rest <= clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<clock::duration>(pause, rest));
  }
  pidLookup left = lookAll();
  if (!left.ok()) return left.error();
  signalAll(left.value(), SIGKILL);
  return {};
}

Error stopByPattern(const std::string& pattern, int sig) {
  constexpr auto kPause = std::chrono::seconds(1);
  pidLookup first = pidsByPattern(pattern);
  if (!first.ok()) return cannotTell(pattern, first.error());
  signalAll(first.value(), sig);
  return killLeftovers({pattern}, std::chrono::steady_clock::now() + 3 * kPause,
                       kPause);
}

Result<bool> isKelopluginAlive() {
  Result<long> pid = findPID(kPluginPattern);
  if (!pid.ok()) return pid.error();
  if (pid.value() == 0) return false;
  auto stat = readFile("/proc/" + std::to_string(pid.value()) + "/stat");
  if (!stat.ok()) return false;
  char st = statState(stat.value());
  return st != 0 && st != 'Z';
}

}  // namespace kelod
