#include "supervisor/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "core/diag.h"
#include "core/fs.h"
#include "core/local_time.h"
#include "core/mutex.h"
#include "core/paths.h"
#include "core/run.h"
#include "core/strings.h"
#include "core/unique_fd.h"
#include "supervisor/process.h"

namespace kelod {
namespace {

constexpr char kDefaultConf[] = "log_level=info\n";
// Where a package found inside the work directory waits while the directory
// is emptied and refilled.
constexpr char kAsidePackage[] = "/tmp/.kelo.tar.gz.launch";

// The shutdown terminates the plug-in once and then waits for the status
// server. A hot reload or reset that ends in that time would spawn a plug-in
// that outlives kelod; after stopLaunching no spawn happens.
mutex launchMu;
bool launchesStopped KELOD_GUARDED_BY(launchMu) = false;

Error extract(const std::string& pkg) {
  runResult r = runCapture({"/bin/tar", "zxf", pkg, "-C", kWorkDir}, true);
  if (!r.err) return {};
  return Error::withCause("extract: " + r.err.message() + " (" + r.output + ")",
                          r.err);
}

// Spawns the plug-in with its output going to the log; the caller owns logFd.
Result<pid_t> spawnPlugin(int logFd) {
  mutexLock lock(launchMu);
  if (launchesStopped) return Error::make("kelod is shutting down");
  std::string header = "\n=== keloplugin starting at " +
                       localTimeText("%Y-%m-%d %H:%M:%S") + " ===\n";
  // The header is best effort: the plug-in starts whether or not it landed.
  (void)writeAll(logFd, header, kPluginLog);
  // In a group of its own: what the plug-in starts is known as its own by
  // the group, so that stopping it reaches those and nothing else.
  Result<pid_t> pid = spawnProcess(kPluginExe, {kPluginExe, kPluginConf},
                                   kWorkDir, logFd, true);
  if (pid.ok()) rememberPluginGroup(pid.value());
  return pid;
}

// Children whose waiter task could not be started; reapUnwaited collects
// them once they have ended.
mutex unwaitedMu;
std::vector<pid_t> unwaited KELOD_GUARDED_BY(unwaitedMu);

}  // namespace

void reapInBackground(pid_t pid, const threadStarter& start) {
  Result<std::thread> waiter = start([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  if (waiter.ok()) {
    // The waiter ends with its child and touches nothing else.
    waiter.value().detach();
    return;
  }
  diag("kelod: cannot start the waiter of keloplugin (pid " +
       std::to_string(pid) + "): " + waiter.error().message() +
       "; the health check reaps it");
  mutexLock lock(unwaitedMu);
  unwaited.push_back(pid);
}

void reapUnwaited() {
  mutexLock lock(unwaitedMu);
  std::erase_if(unwaited, [](pid_t pid) {
    int status;
    pid_t r;
    while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    // Reaped now, or no longer a child of ours: nothing left to wait for.
    return r != 0;
  });
}

std::vector<std::string> packageCandidates(std::string_view cmdline) {
  std::vector<std::string_view> args = splitAll(cmdline, '\0');
  // The kernel ends every argument with a NUL, so the last piece is empty.
  if (!args.empty() && args.back().empty()) args.pop_back();
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-pkg") continue;
    out.push_back(packagePathsUnder(std::string(args[i + 1])).package);
  }
  return out;
}

std::string findCacheTar() {
  std::vector<std::string> candidates;
  if (auto cmdline = readFile("/proc/self/cmdline"); cmdline.ok()) {
    candidates = packageCandidates(cmdline.value());
  }
  candidates.push_back(kDefaultPackage);
  candidates.push_back(kWorkDirPackage);
  for (const auto& c : candidates) {
    if (statPath(c)) return c;
  }
  return "";
}

std::optional<std::string> firstVersionLine(std::string_view conf) {
  constexpr std::string_view kKey = "version=";
  for (std::string_view line : splitAll(conf, '\n')) {
    if (line.substr(0, kKey.size()) == kKey) {
      return std::string(line.substr(kKey.size()));
    }
  }
  return std::nullopt;
}

std::string detectVersion() {
  auto names = listDir(kWorkDir);
  if (!names.ok()) return "";
  for (const auto& name : names.value()) {
    if (name != "VERSION" && name != "version") continue;
    std::string path = std::string(kWorkDir) + "/" + name;
    auto st = statPath(path);
    if (st && st->isDir) continue;
    auto text = readFile(path);
    if (!text.ok()) continue;
    return std::string(trimSpace(text.value()));
  }
  auto conf = readFile(kPluginConf);
  if (!conf.ok()) return "";
  return firstVersionLine(conf.value()).value_or("");
}

Error stopLeftoverPlugin() {
  pidLookup pids = pluginPIDs(kPluginPattern);
  if (!pids.ok()) {
    return Error::wrap("cannot tell whether keloplugin already runs",
                       pids.error());
  }
  if (pids.value().empty()) return {};
  std::string list;
  for (long pid : pids.value()) {
    list += (list.empty() ? "" : " ") + std::to_string(pid);
  }
  diag("kelod: keloplugin already running (pid " + list +
       "), stopping it before the first launch");
  return stopByPattern(kPluginPattern, SIGINT);
}

void stopLaunching() {
  mutexLock lock(launchMu);
  launchesStopped = true;
}

Error startKeloplugin(state& st) {
  std::string pkg = findCacheTar();
  if (pkg.empty()) return Error::make("no cached kelo.tar.gz");
  // A package that lies in the work directory would go with it; it waits
  // beside it while the directory is rebuilt and is put back afterwards.
  bool aside =
      pkg == kWorkDirPackage && ::rename(kWorkDirPackage, kAsidePackage) == 0;
  if (aside) pkg = kAsidePackage;
  removeAll(kWorkDir);
  Error err = mkdirAll(kWorkDir, 0755);
  if (!err) err = extract(pkg);
  if (aside && !statPath(kWorkDirPackage)) {
    // Fails only when the work directory could not be made again, and the
    // launch has failed with that already; the package then stays aside.
    (void)::rename(kAsidePackage, kWorkDirPackage);
  }
  if (err) return err;

  // Best effort, like the log header and the pid file below: a package that
  // lacks the mode or a configuration still gets its launch.
  (void)::chmod(kPluginExe, 0755);
  if (!statPath(kPluginConf)) (void)writeFile(kPluginConf, kDefaultConf, 0644);
  uniqueFd logFd(
      ::open(kPluginLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!logFd) {
    return Error::wrap("open keloplugin.log",
                       Error::sys("open", kPluginLog, errno));
  }
  Result<pid_t> pid = spawnPlugin(logFd.get());
  logFd.reset();
  if (!pid.ok()) return Error::wrap("start keloplugin", pid.error());

  st.setKelopluginPID(pid.value());
  // Replaced whole, so that a reader never sees a part of the pid.
  (void)replaceFile(kPidFile, std::to_string(pid.value()), 0644);
  if (std::string ver = detectVersion(); !ver.empty()) st.setVer(ver);
  reapInBackground(pid.value(), startThread);
  return {};
}

}  // namespace kelod
