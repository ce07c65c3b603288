// kelod: keeps the vendor's acceleration plug-in installed, verified, running
// and reachable from a small status page.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cache/http_client.h"
#include "core/config.h"
#include "core/diag.h"
#include "core/event.h"
#include "core/state.h"
#include "identity/probes.h"
#include "statuspage/http_server.h"
#include "statuspage/routes.h"
#include "supervisor/launch.h"
#include "supervisor/paths.h"
#include "supervisor/process.h"
#include "supervisor/supervisor.h"

namespace kelod {
namespace {

// How long the shutdown waits for the supervision loop to notice the
// cancellation, so that a launch under way finishes before the plug-in is
// terminated and leaves no orphan behind.
constexpr auto kSupervisorGrace = std::chrono::seconds(2);
// How long requests in progress may run on after the shutdown begins.
constexpr auto kServerGrace = std::chrono::seconds(3);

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
// signal.
bool waitForSignalOrDone() {
  char c = 0;
  for (;;) {
    // Waiting in poll rather than in read: some runtimes (ThreadSanitizer)
    // run a signal handler at once only inside calls they know may block.
    pollfd p = {wakeFds[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno == EINTR) continue;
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

// Returns only for the early exits, before any task has started.
int run(int argc, char** argv) {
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
  const config cfg = args.cfg;
  if (cfg.PkgDir.empty()) {
    diag("ERROR: -pkg is required");
    return 2;
  }
  initHttpClient();
  ::signal(SIGHUP, SIG_IGN);

  std::string arch = detectArch();
  std::string sn = detectSN();
  std::string lanIP = detectLANIP();
  state st(arch, sn, lanIP, cfg.PkgDir);
  writeNarvoCompat(arch, sn);

  if (::pipe2(wakeFds, O_CLOEXEC) != 0) {
    diag("kelod: pipe: cannot create");
    return 1;
  }
  Event cancel;
  Event done;
  sigset_t mainMask = blockShutdownSignals();
  std::thread([&] {
    runSupervisor(cancel, st, cfg.PkgDir);
    done.fire();
    char c = 'D';
    (void)!::write(wakeFds[1], &c, 1);
  }).detach();

  httpServer server(
      cfg.Port, [sources = daemonSources(st, cfg)](const std::string& path) {
        return routeStatusRequest(path, sources);
      });
  std::thread([&server, port = cfg.Port] {
    diag("kelod: status page on http://0.0.0.0:" + std::to_string(port) + "/");
    if (Error err = server.listenAndServe()) {
      diag("kelod: http error: " + err.message());
      exitNow(1);
    }
  }).detach();

  // A signal that came while the tasks were started acts now: as before the
  // queue exists, it ends the process at once.
  pthread_sigmask(SIG_SETMASK, &mainMask, nullptr);
  registerSignalQueue();
  bool bySignal = waitForSignalOrDone();

  diag(bySignal ? "kelod: shutting down"
                : "kelod: supervisor exited (cloud uninstall), shutting down");
  cancel.fire();
  done.waitFor(kSupervisorGrace);
  stopLaunching();
  killByPattern(kPluginPattern);
  killByPattern(kMonitorPattern);
  server.shutdown(std::chrono::steady_clock::now() + kServerGrace);
  exitNow(0);
}

}  // namespace
}  // namespace kelod

int main(int argc, char** argv) { kelod::exitNow(kelod::run(argc, argv)); }
