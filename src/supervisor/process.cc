#include "supervisor/process.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <thread>

#include "core/fs.h"
#include "core/mutex.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace kelod {
namespace {

pidLookup runPgrep(const std::string& pattern) {
  runResult r = runCapture({"pgrep", "-f", pattern}, false, kPgrepLimit);
  return pgrepAnswer(r, static_cast<long>(::getpid()));
}

lookupQueue& lookups() {
  // Never destroyed: a detached task may still look up while the process
  // exits.
  static lookupQueue* q = new lookupQueue(runPgrep, kLookupSpacing);
  return *q;
}

// The groups of the plug-ins this kelod started, the latest last. A group
// is dropped once a look at /proc finds none of its processes left, so that
// its number, free again, is not taken for the plug-in's.
constexpr size_t kRememberedGroups = 8;
mutex groupsMu;
std::vector<pluginGroup> groups KELOD_GUARDED_BY(groupsMu);

std::vector<pluginGroup> rememberedGroups() {
  mutexLock l(groupsMu);
  return groups;
}

// Forgets the groups none of whose processes is among seen.
void forgetEmptyGroups(const std::vector<procInfo>& seen) {
  mutexLock l(groupsMu);
  std::erase_if(groups, [&seen](const pluginGroup& g) {
    return std::none_of(seen.begin(), seen.end(), [&g](const procInfo& p) {
      return p.pgid == g.pgid;
    });
  });
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isShell(std::string_view argv0) {
  std::string_view b = baseName(argv0);
  if (!b.empty() && b.front() == '-') b.remove_prefix(1);  // a login shell
  return b == "sh" || b == "ash" || b == "bash" || b == "dash" ||
         b == "hush" || b == "busybox";
}

// Whether p runs the program `is` names: as its executable, as the program
// its first argument names, or as the script a shell runs.
bool runs(const procInfo& p, const std::function<bool(std::string_view)>& is) {
  if (is(p.exe)) return true;
  if (p.argv.empty()) return false;
  return is(p.argv[0]) || (p.argv.size() > 1 && isShell(p.argv[0]) &&
                           is(p.argv[1]));
}

#ifdef SYS_pidfd_open
// A descriptor that pins pid's process, or -1 with errno.
int pidfdOpen(long pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}
int pidfdSignal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}
#endif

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
  for (const auto& p : queue_) {
    if (!p->started && p->pattern == pattern) return p;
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
    // Its turn: this caller runs it for everyone who joined, and those who
    // come while it waits for the spacing join it too.
    frontRunning_ = true;
    auto last = lastStart_.find(pattern);
    if (last != lastStart_.end()) {
      auto notBefore = last->second + spacing_;
      while (clock::now() < notBefore) changed_.wait_until(l, notBefore);
    }
    mine->started = true;
    lastStart_[pattern] = clock::now();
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

bool parseStatIds(std::string_view stat, long& pgid,
                  unsigned long long& startTime) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  // After the name: state (3), ppid (4), pgrp (5), ... starttime (22).
  std::vector<std::string_view> f = splitFields(stat.substr(close + 1));
  constexpr size_t kPgrp = 2, kStartTime = 19;
  if (f.size() <= kStartTime) return false;
  auto num = [](std::string_view t, auto& out) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size();
  };
  return num(f[kPgrp], pgid) && num(f[kStartTime], startTime);
}

std::vector<std::string> parseCmdline(std::string_view cmdline) {
  std::vector<std::string> out;
  for (std::string_view a : splitAll(cmdline, '\0')) out.emplace_back(a);
  // The kernel ends every argument with a NUL, so the last piece is empty.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool isPluginProcess(const procInfo& p, const std::vector<pluginGroup>& gs,
                     bool withMonitor) {
  if (p.state == 'Z') return false;
  const std::string_view exe = kPluginExe;
  auto isPlugin = [exe](std::string_view path) {
    return path == exe ||
           (path.substr(0, exe.size()) == exe &&
            path.substr(exe.size()) == " (deleted)");
  };
  if (runs(p, isPlugin)) return true;
  auto isMonitor = [](std::string_view path) {
    return baseName(path) == kMonitorPattern;
  };
  if (withMonitor && runs(p, isMonitor)) return true;
  return std::any_of(gs.begin(), gs.end(), [&p](const pluginGroup& g) {
    return g.pgid > 0 && p.pgid == g.pgid && p.startTime >= g.startTime;
  });
}

bool cmdlineMatches(const std::vector<std::string>& argv,
                    std::string_view pattern) {
  std::string line;
  for (const auto& a : argv) line.append(line.empty() ? "" : " ").append(a);
  if (pattern.size() > line.size()) return false;
  for (size_t at = 0; at + pattern.size() <= line.size(); ++at) {
    size_t i = 0;
    while (i < pattern.size() &&
           (pattern[i] == '.' || pattern[i] == line[at + i])) {
      ++i;
    }
    if (i == pattern.size()) return true;
  }
  return false;
}

void rememberPluginGroup(long pid) {
  std::optional<procInfo> p = readProcInfo(pid);
  mutexLock l(groupsMu);
  // Only a plug-in that leads its own group, as launched, marks one.
  if (!p || p->pgid != pid) return;
  groups.push_back({pid, p->startTime});
  if (groups.size() > kRememberedGroups) groups.erase(groups.begin());
}

std::optional<procInfo> readProcInfo(long pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  Result<std::string> stat = readFile(dir + "/stat");
  if (!stat.ok()) return std::nullopt;
  procInfo p;
  if (!parseStatIds(stat.value(), p.pgid, p.startTime)) return std::nullopt;
  p.state = statState(stat.value());
  if (Result<std::string> cmd = readFile(dir + "/cmdline"); cmd.ok()) {
    p.argv = parseCmdline(cmd.value());
  }
  char target[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
  if (n > 0) p.exe.assign(target, static_cast<size_t>(n));
  return p;
}

bool signalIfStill(long pid, int sig,
                   const std::function<bool(const procInfo&)>& check) {
  if (pid <= 0) return false;
#ifdef SYS_pidfd_open
  uniqueFd fd(pidfdOpen(pid));
  if (!fd && errno != ENOSYS) return false;  // gone
  if (fd) {
    // Pinned: /proc now shows this process or, if it ended meanwhile, one
    // that took its pid, which the signal through fd can no longer reach.
    std::optional<procInfo> p = readProcInfo(pid);
    return p && check(*p) && pidfdSignal(fd.get(), sig) == 0;
  }
#endif
  std::optional<procInfo> p = readProcInfo(pid);
  return p && check(*p) && ::kill(static_cast<pid_t>(pid), sig) == 0;
}

pidLookup pidsByPattern(const std::string& pattern) {
  return lookups().lookup(pattern);
}

Result<long> findPID(const std::string& pattern) {
  pidLookup pids = pidsByPattern(pattern);
  if (!pids.ok()) return pids.error();
  return pids.value().empty() ? 0L : pids.value().front();
}

namespace {

// sig to every pid that, when it is signalled, still matches pattern and is
// one of the plug-in's processes or the monitor.
void signalMatching(const std::vector<long>& pids, const std::string& pattern,
                    int sig) {
  std::vector<pluginGroup> gs = rememberedGroups();
  for (long pid : pids) {
    signalIfStill(pid, sig, [&pattern, &gs](const procInfo& p) {
      return cmdlineMatches(p.argv, pattern) && isPluginProcess(p, gs, true);
    });
  }
}

// Every process of /proc but kelod itself, as far as it could be read.
Result<std::vector<std::pair<long, procInfo>>> allProcesses() {
  auto names = listDir("/proc");
  if (!names.ok()) return Error::wrap("list /proc", names.error());
  const long self = static_cast<long>(::getpid());
  std::vector<std::pair<long, procInfo>> out;
  for (const auto& name : names.value()) {
    long pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size() || pid == self) {
      continue;
    }
    if (std::optional<procInfo> info = readProcInfo(pid)) {
      out.emplace_back(pid, std::move(*info));
    }
  }
  return out;
}

}  // namespace

pidLookup pluginPIDs(const std::string& pattern, bool withMonitor) {
  pidLookup pids = pidsByPattern(pattern);
  if (!pids.ok()) return pids;
  std::vector<pluginGroup> gs = rememberedGroups();
  std::vector<long> out;
  for (long pid : pids.value()) {
    std::optional<procInfo> p = readProcInfo(pid);
    // A zombie's command line and executable are gone: it was the plug-in
    // if it led a group kelod started one in.
    bool zombieLeader =
        p && p->state == 'Z' &&
        std::any_of(gs.begin(), gs.end(),
                    [pid](const pluginGroup& g) { return g.pgid == pid; });
    if (p && (zombieLeader || isPluginProcess(*p, gs, withMonitor))) {
      out.push_back(pid);
    }
  }
  return out;
}

Result<long> findPluginPID() {
  pidLookup pids = pluginPIDs(kPluginPattern);
  if (!pids.ok()) return pids.error();
  return pids.value().empty() ? 0L : pids.value().front();
}

void killByPattern(const std::string& pattern) {
  if (pidLookup pids = pidsByPattern(pattern); pids.ok()) {
    signalMatching(pids.value(), pattern, SIGTERM);
  }
}

pidLookup pluginProcesses(bool withMonitor) {
  auto all = allProcesses();
  if (!all.ok()) return all.error();
  std::vector<procInfo> seen;
  seen.reserve(all.value().size());
  for (auto& [pid, info] : all.value()) seen.push_back(info);
  std::vector<pluginGroup> gs = rememberedGroups();
  std::vector<long> out;
  for (const auto& [pid, info] : all.value()) {
    if (isPluginProcess(info, gs, withMonitor)) out.push_back(pid);
  }
  forgetEmptyGroups(seen);
  return out;
}

Error killLeftovers(bool withMonitor,
                    std::chrono::steady_clock::time_point deadline,
                    std::chrono::milliseconds pause,
                    std::chrono::steady_clock::time_point notBefore) {
  using clock = std::chrono::steady_clock;
  for (;;) {
    auto now = clock::now();
    if (now >= deadline) break;
    if (now >= notBefore) {
      pidLookup left = pluginProcesses(withMonitor);
      // A look that could not be made says nothing: waiting goes on.
      if (left.ok() && left.value().empty()) return {};
      now = clock::now();
    }
    auto until = std::min(deadline, std::max(now + pause, notBefore));
    if (until <= now) break;
    std::this_thread::sleep_until(until);
  }
  pidLookup left = pluginProcesses(withMonitor);
  if (!left.ok()) return cannotTell("keloplugin", left.error());
  std::vector<pluginGroup> gs = rememberedGroups();
  for (long pid : left.value()) {
    signalIfStill(pid, SIGKILL, [&gs, withMonitor](const procInfo& p) {
      return isPluginProcess(p, gs, withMonitor);
    });
  }
  return {};
}

Error stopByPattern(const std::string& pattern, int sig,
                    std::chrono::milliseconds minWait) {
  constexpr auto kGrace = std::chrono::seconds(3);
  constexpr auto kPoll = std::chrono::milliseconds(100);
  pidLookup first = pidsByPattern(pattern);
  if (!first.ok()) return cannotTell(pattern, first.error());
  auto signalled = std::chrono::steady_clock::now();
  signalMatching(first.value(), pattern, sig);
  return killLeftovers(false, signalled + kGrace, kPoll, signalled + minWait);
}

Result<bool> isKelopluginAlive() {
  Result<long> pid = findPluginPID();
  if (!pid.ok()) return pid.error();
  if (pid.value() == 0) return false;
  auto stat = readFile("/proc/" + std::to_string(pid.value()) + "/stat");
  if (!stat.ok()) return false;
  char st = statState(stat.value());
  return st != 0 && st != 'Z';
}

}  // namespace kelod
