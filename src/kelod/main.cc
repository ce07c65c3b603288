// kelod: keeps the vendor's acceleration plug-in installed, verified, running
// and reachable from a small status page.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "cache/http_client.h"
#include "core/config.h"
#include "core/diag.h"
#include "core/event.h"
#include "core/local_time.h"
#include "core/paths.h"
#include "core/run.h"
#include "core/state.h"
#include "core/task.h"
#include "identity/probes.h"
#include "statuspage/host_check.h"
#include "statuspage/http_server.h"
#include "statuspage/routes.h"
#include "supervisor/launch.h"
#include "supervisor/plugin_log.h"
#include "supervisor/process.h"
#include "supervisor/supervisor.h"
#include "supervisor/ticker.h"

namespace kelod {
namespace {

// How long requests in progress, and a supervision step under way, may run
// on after the shutdown begins.
constexpr auto kServerGrace = std::chrono::seconds(3);
// How often the shutdown looks whether the plug-in and its monitor are gone.
constexpr auto kLeftoverPoll = std::chrono::milliseconds(100);

// The wake-up pipe of the main thread: the signal handler writes 'S', the
// end of the supervision task writes 'D'.
int wakeFds[2] = {-1, -1};
std::atomic<bool> signalPending{false};

void onSignal(int) {
  // A queue of one: signals that arrive while one is pending are dropped.
  if (signalPending.exchange(true)) return;
  int saved = errno;
  char c = 'S';
  (void)!::write(wakeFds[1], &c, 1);
  errno = saved;
}

// Every task inherits the signal mask of the thread that starts it. Tasks
// are started with SIGTERM and SIGINT blocked, so that only the main thread
// ever takes them: a handler run on a task's thread would not wake the main
// thread's wait under every runtime (ThreadSanitizer defers it). Returns the
// mask to restore once the tasks exist. Children get a clean mask at spawn.
sigset_t blockShutdownSignals() {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  return old;
}

void registerSignalQueue() {
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// Blocks until a signal arrived or the supervision task ended; true for a
// signal. Meanwhile it runs `chore` at every tick of `every`: the main
// thread has nothing else to do, and a chore here never waits for the
// supervision loop, which may be busy for minutes (a stalled download, a
// hot reload).
bool waitForSignalOrDone(ticker& every, const std::function<void()>& chore) {
  char c = 0;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        every.due() - ticker::clock::now());
    int timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
    // Waiting in poll rather than in read: some runtimes (ThreadSanitizer)
    // run a signal handler at once only inside calls they know may block.
    pollfd p = {wakeFds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (every.take(ticker::clock::now())) chore();
      continue;
    }
    ssize_t n = ::read(wakeFds[0], &c, 1);
    if (n == 1) return c == 'S';
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Leaves at once: detached tasks may still be running and must neither hold
// the exit up nor see the objects they use destroyed under them.
[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// The configuration, or the exit status of a run that ends at parsing (a
// request for help, a bad command line, no package root).
std::variant<config, int> parse(int argc, char** argv) {
  parsedArgs args = parseCommandLine(argc, argv);
  if (args.outcome == parseOutcome::help) {
    std::fputs(usageText(argv[0]).c_str(), stderr);
    return 0;
  }
  if (args.outcome == parseOutcome::bad) {
    diag(args.problem);
    std::fputs(usageText(argv[0]).c_str(), stderr);
    return 2;
  }
  if (args.cfg.PkgDir.empty()) {
    diag("ERROR: -pkg is required");
    return 2;
  }
  return args.cfg;
}

// What the entry shares with its tasks. It lives in run's frame, beside cfg
// and st, and that frame is never left once the tasks exist: the process
// ends through exitNow, from run or from the listener task. So every
// reference a task holds (to these, cfg and st) stays valid for the task's
// whole life.
struct daemonTasks {
  Event cancel;
  Event done;
  std::optional<httpServer> server;
};

// Starts the supervision task and the listener task. cfg and st must live
// as long as the process (see daemonTasks).
Error startTasks(const config& cfg, state& st, daemonTasks& t) {
  if (::pipe2(wakeFds, O_CLOEXEC) != 0) return Error::sys("pipe", "", errno);
  sigset_t mainMask = blockShutdownSignals();
  Result<std::thread> supervision = startThread([&st, &t] {
    runSupervisor(t.cancel, st);
    t.done.fire();
    char c = 'D';
    (void)!::write(wakeFds[1], &c, 1);
  });
  if (!supervision.ok()) {
    return Error::wrap("start supervision task", supervision.error());
  }
  supervision.value().detach();

  // The handler holds st by reference; it lives in run's frame.
  t.server.emplace(cfg.Port,
                   [sources = daemonSources(st)](const httpRequest& req) {
                     return answerStatusRequest(req, sources, readRouterNames);
                   });
  Result<std::thread> listener =
      startThread([&server = *t.server, port = cfg.Port] {
        diag("kelod: status page on http://0.0.0.0:" + std::to_string(port) +
             "/");
        if (Error err = server.listenAndServe()) {
          diag("kelod: http error: " + err.message());
          exitNow(1);
        }
      });
  // The supervision task runs on, but without the page the daemon can only
  // end: the caller exits at once.
  if (!listener.ok()) {
    return Error::wrap("start listener task", listener.error());
  }
  listener.value().detach();
  // A signal that came while the tasks were started acts now: as before the
  // queue exists, it ends the process at once.
  pthread_sigmask(SIG_SETMASK, &mainMask, nullptr);
  return {};
}

// Stops the loop, the plug-in and the status server, all within one
// deadline of kServerGrace, and ends the process with status 0.
[[noreturn]] void shutDown(bool bySignal, daemonTasks& t) {
  diag(bySignal ? "kelod: shutting down"
                : "kelod: supervisor exited (cloud uninstall), shutting down");
  t.cancel.fire();
  // Launches are refused from here on, and a spawn under way has ended, so
  // the terminations below find every plug-in this kelod started.
  stopLaunching();
  killByPattern(kPluginPattern);
  killByPattern(kMonitorPattern);
  auto deadline = std::chrono::steady_clock::now() + kServerGrace;
  t.server->shutdown(deadline);
  // A step of the loop under way (a download, an unpacking) may finish in
  // what is left of the same deadline.
  t.done.waitUntil(deadline);
  // What of the plug-in and its monitor still runs at the deadline ignored
  // SIGTERM: it gets SIGKILL rather than running on unsupervised.
  if (Error err = killLeftovers(true, deadline, kLeftoverPoll)) {
    diag("kelod: " + err.message());
  }
  exitNow(0);
}

// One malloc arena for every thread. By default each thread that allocates
// may get an arena of its own, and memory freed in one stays with it: after
// a download, the pages of the CA bundle the TLS library parsed stayed in
// the supervision task's arena. kelod's threads mostly wait, so they never
// contend for one; on a router every page counts. Set before any thread.
void useOneMallocArena() {
#ifdef __GLIBC__
  (void)::mallopt(M_ARENA_MAX, 1);  // a hint; without it kelod still works
#endif
}

// Returns only for the early exits, before any task has started.
int run(int argc, char** argv) {
  std::variant<config, int> parsed = parse(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const config cfg = std::get<config>(parsed);
  // Before any thread: it may set TZ in the environment.
  (void)useRouterTimeZone();  // without a zone file, times stay the C library's
  useOneMallocArena();
  initHttpClient();
  ::signal(SIGHUP, SIG_IGN);
  // A write to a pipe or socket whose reader went away (standard error read
  // by a log reader that was killed, a TLS peer that reset the connection)
  // fails with EPIPE instead of ending kelod; children get the default back.
  ::signal(SIGPIPE, SIG_IGN);
  // Every look at the plug-in's processes runs pgrep; a router whose busybox
  // lacks it would only show, every few minutes, that a lookup failed.
  if (!onSearchPath("pgrep")) {
    const char* path = std::getenv("PATH");
    diag(std::string("kelod: pgrep not found (PATH=") + (path ? path : "") +
         "): kelod cannot see keloplugin's processes, so it will not start "
         "it; install a busybox with pgrep or the procps-ng-pgrep package");
  }

  std::string arch = detectArch();
  std::string sn = detectSN();
  std::string lanIP = detectLANIP();
  state st(arch, sn, lanIP, cfg.PkgDir);
  writeNarvoCompat(arch, sn);

  daemonTasks tasks;
  if (Error err = startTasks(cfg, st, tasks)) {
    diag("kelod: " + err.message());
    return 1;
  }
  registerSignalQueue();
  // The plug-in's log lies in /tmp, which is memory on a router: it is kept
  // within its bound from here, whatever the supervision loop is doing.
  ticker trims(ticker::clock::now(), kPluginLogTrimEvery);
  shutDown(waitForSignalOrDone(trims, trimPluginLog), tasks);
}

}  // namespace
}  // namespace kelod

int main(int argc, char** argv) { kelod::exitNow(kelod::run(argc, argv)); }
