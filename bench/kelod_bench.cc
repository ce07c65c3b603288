// kelod_bench: runs one of kelod's own operations, or the floor it is
// measured against, for bench/run_bench.py, and prints its figures on
// standard output. An operation is timed around its call, so that loading
// the daemon's libraries is not counted against it.
//
//   kelod_bench md5 FILE                 md5sumFile; prints "MD5 WALL CPU"
//   kelod_bench download URL MD5 PKG     downloadToCache into PKG (side file
//                                        PKG.md5); prints "WALL CPU"
//   kelod_bench spawn N THREADS PATTERN  N spawns of `pgrep -f PATTERN` split
//                                        over THREADS threads, each spawn
//                                        read to its end and reaped; prints
//                                        "p50_us p99_us per_second"
//   kelod_bench logview RUN PLUGIN LINES the log view of the files RUN and
//                                        PLUGIN: a first (whole) scan, a
//                                        request with nothing appended (the
//                                        median of 21) and one after LINES
//                                        lines were appended to PLUGIN (the
//                                        median of 5); prints the WALL and
//                                        CPU seconds of each, in that order
//
// WALL and CPU are seconds of wall-clock and of user plus system time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "cache/http_client.h"
#include "core/fs.h"
#include "core/unique_fd.h"
#include "statuspage/log_view.h"

extern char** environ;

namespace kelod {
namespace {

using benchClock = std::chrono::steady_clock;

int usage() {
  std::fputs(
      "usage: kelod_bench md5 FILE\n"
      "       kelod_bench download URL MD5 PKG\n"
      "       kelod_bench spawn N THREADS PATTERN\n"
      "       kelod_bench logview RUN PLUGIN LINES\n",
      stderr);
  return 2;
}

double cpuSeconds() {
  rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Wall-clock and CPU seconds of one call of fn, as "WALL CPU".
template <typename Fn>
std::string timeCall(Fn fn) {
  auto wall0 = benchClock::now();
  double cpu0 = cpuSeconds();
  fn();
  std::chrono::duration<double> wall = benchClock::now() - wall0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f %.6f", wall.count(),
                cpuSeconds() - cpu0);
  return buf;
}

int fail(const Error& err) {
  std::fprintf(stderr, "kelod_bench: %s\n", err.message().c_str());
  return 1;
}

int md5Command(const std::string& path) {
  Result<std::string> sum = Error::make("not run");
  std::string took = timeCall([&] { sum = md5sumFile(path); });
  if (!sum.ok()) return fail(sum.error());
  std::printf("%s %s\n", sum.value().c_str(), took.c_str());
  return 0;
}

int downloadCommand(const std::string& url, const std::string& md5,
                    const std::string& pkg) {
  initHttpClient();
  Error err;
  std::string took = timeCall([&] {
    err = downloadToCache(pluginInfo{url, md5}, pkg, pkg + ".md5");
  });
  if (err) return fail(err);
  std::printf("%s\n", took.c_str());
  return 0;
}

// One pgrep, the way any caller must run it: output through a pipe, read to
// its end, the child reaped. Returns false when it could not be started.
bool spawnOnce(const std::string& pattern) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  const char* argv[] = {"pgrep", "-f", pattern.c_str(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "pgrep", &fa, nullptr,
                          const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  char buf[4096];
  while (rc == 0) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fds[0]);
  if (rc != 0) return false;
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

int spawnCommand(int count, int threads, const std::string& pattern) {
  if (count <= 0 || threads <= 0) return usage();
  std::vector<std::vector<double>> perThread(static_cast<size_t>(threads));
  std::vector<std::thread> workers;
  std::atomic<bool> failed{false};
  auto start = benchClock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto& mine = perThread[static_cast<size_t>(t)];
      for (int i = t; i < count; i += threads) {
        auto began = benchClock::now();
        if (!spawnOnce(pattern)) failed = true;
        std::chrono::duration<double, std::micro> took =
            benchClock::now() - began;
        mine.push_back(took.count());
      }
    });
  }
  for (auto& w : workers) w.join();
  std::chrono::duration<double> total = benchClock::now() - start;
  if (failed) {
    std::fputs("kelod_bench: pgrep could not be started\n", stderr);
    return 1;
  }
  std::vector<double> all;
  for (const auto& v : perThread) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) {
    return all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))];
  };
  std::printf("%.1f %.1f %.1f\n", at(0.50), at(0.99),
              static_cast<double>(all.size()) / total.count());
  return 0;
}

// The wall-clock and CPU seconds of one call of fn.
struct took {
  double wall, cpu;
};

double processCpuSeconds() {
  timespec ts;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

took timeOne(const std::function<void()>& fn) {
  auto wall0 = benchClock::now();
  double cpu0 = processCpuSeconds();
  fn();
  std::chrono::duration<double> wall = benchClock::now() - wall0;
  return {wall.count(), processCpuSeconds() - cpu0};
}

// The median wall-clock and CPU times of n calls of fn.
took medianOf(int n, const std::function<took()>& fn) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < n; ++i) {
    took t = fn();
    wall.push_back(t.wall);
    cpu.push_back(t.cpu);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

// Appends data to the file at path, as a logging program does.
bool appendFile(const std::string& path, const std::string& data) {
  uniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  return !fd || writeAll(fd.get(), data, path);
}

// Lines like a busy plug-in's, numbered from first.
std::string pluginLines(int first, int count) {
  std::string out;
  char buf[128];
  for (int i = first; i < first + count; ++i) {
    int s = i % 86400;
    std::snprintf(buf, sizeof buf,
                  "%02d:%02d:%02d keloplugin heartbeat %d session ok, latency "
                  "12 ms, relay hk-2\n",
                  s / 3600, s / 60 % 60, s % 60, i);
    out += buf;
  }
  return out;
}

int logViewCommand(const std::string& runLog, const std::string& pluginLog,
                   int lines) {
  if (lines <= 0) return usage();
  logView view(runLog, pluginLog);
  std::string body;
  took first = timeOne([&] { body = view.body(); });
  if (body.empty()) {
    std::fputs("kelod_bench: the log view is empty\n", stderr);
    return 1;
  }
  took same =
      medianOf(21, [&] { return timeOne([&] { body = view.body(); }); });
  int appended = 0;
  took grown = medianOf(5, [&] {
    std::string more = pluginLines(1000000 + appended, lines);
    appended += lines;
    if (appendFile(pluginLog, more)) std::abort();
    return timeOne([&] { body = view.body(); });
  });
  std::printf("%.6f %.6f %.6f %.6f %.6f %.6f\n", first.wall, first.cpu,
              same.wall, same.cpu, grown.wall, grown.cpu);
  return 0;
}

}  // namespace
}  // namespace kelod

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "md5") return kelod::md5Command(args[1]);
  if (args.size() == 4 && args[0] == "download") {
    return kelod::downloadCommand(args[1], args[2], args[3]);
  }
  if (args.size() == 4 && args[0] == "spawn") {
    return kelod::spawnCommand(std::atoi(args[1].c_str()),
                               std::atoi(args[2].c_str()), args[3]);
  }
  if (args.size() == 4 && args[0] == "logview") {
    return kelod::logViewCommand(args[1], args[2], std::atoi(args[3].c_str()));
  }
  return kelod::usage();
}
