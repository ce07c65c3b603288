#include "supervisor/process.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/fs.h"
#include "core/run.h"
#include "core/strings.h"
#include "supervisor/paths.h"

namespace kelod {
namespace {

std::mutex lookupMu;  // held for the whole run of one pgrep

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
  runResult r;
  {
    // Lookups never overlap: the command line of one lookup's pgrep holds
    // its pattern, so a pgrep running beside it would be reported as the
    // plug-in. Once a lookup returns, its pgrep has been reaped.
    std::lock_guard<std::mutex> lock(lookupMu);
    r = runCapture({"pgrep", "-f", pattern}, false);
  }
  if (r.err) return {};
  return parsePgrepOutput(r.output, static_cast<long>(::getpid()));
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
