#include "core/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "core/fs.h"
#include "core/strings.h"
#include "core/task.h"
#include "core/unique_fd.h"

extern char** environ;

namespace kelod {
namespace {

std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Spawn file actions that destroy themselves.
struct fileActionsFree {
  void operator()(posix_spawn_file_actions_t* fa) const {
    posix_spawn_file_actions_destroy(fa);
    delete fa;
  }
};
using fileActions =
    std::unique_ptr<posix_spawn_file_actions_t, fileActionsFree>;

fileActions newFileActions() {
  auto* fa = new posix_spawn_file_actions_t;
  posix_spawn_file_actions_init(fa);
  return fileActions(fa);
}

// Makes the child close every descriptor above standard error, after the
// actions added before this one. glibc does it in one action. Other C
// libraries (musl, the router's) have no such action: there the descriptors
// open now are closed one by one. Every descriptor kelod opens itself is
// close-on-exec already; this keeps any that a library opened without it
// from reaching the child. A descriptor that another thread closes before
// the spawn is no fault: the child's close just fails.
void addCloseFromThree(posix_spawn_file_actions_t* fa) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(fa, 3);
#else
  Result<std::vector<std::string>> open = listDir("/proc/self/fd");
  if (!open.ok()) return;  // no /proc: close-on-exec is all there is
  for (const std::string& name : open.value()) {
    char* end = nullptr;
    long fd = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0' || fd < 3) continue;
    // The listing's own descriptor is among them, closed since: the
    // child's close of it just fails.
    posix_spawn_file_actions_addclose(fa, static_cast<int>(fd));
  }
#endif
}

// Spawn attributes that give the child an empty signal mask: the daemon's
// tasks run with SIGTERM and SIGINT blocked, and a child must not inherit
// that. SIGPIPE goes back to its default: kelod ignores it so that a reader
// that went away cannot end it, but a child (tar, the plug-in) expects the
// usual end when it writes to a closed pipe. Other dispositions are
// inherited as usual (SIGHUP stays ignored).
struct cleanMask {
  cleanMask() {
    posix_spawnattr_init(&a);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&a, &none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&a, &defaults);
    posix_spawnattr_setflags(&a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~cleanMask() { posix_spawnattr_destroy(&a); }
  posix_spawnattr_t a;
};

// Go's wording for how a child ended, so messages read the same everywhere.
Error exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::make("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return Error::make(std::string("signal: ") + (name ? name : "unknown"));
  }
  return Error::make("exit status unknown");
}

pid_t waitChild(pid_t pid, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Reads fd to its end into out, or until the deadline when there is one;
// false when the deadline came first.
bool readUntil(int fd, std::string& out,
               std::optional<std::chrono::steady_clock::time_point> deadline) {
  char buf[4096];
  for (;;) {
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p = {fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return false;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Whether the child has ended by the deadline (reaped, *status set); a tool
// may close its output and run on. Without a deadline, true at once and
// *status stays -1 for the caller's own wait.
//
// A tool that closed its output is most often exiting, and can be reaped
// microseconds later: the pauses between tries start short and double. A
// fixed pause of 5 ms was often paid in full by a tool that had already
// gone, and made an "/api" request, which runs pgrep, cost several times one
// pgrep run.
bool exitedBy(pid_t pid, int* status,
              std::optional<std::chrono::steady_clock::time_point> deadline) {
  constexpr auto kFirstPause = std::chrono::microseconds(20);
  constexpr auto kLongestPause = std::chrono::milliseconds(5);
  *status = -1;
  if (!deadline) return true;
  for (std::chrono::microseconds pause = kFirstPause;;
       pause = std::min<std::chrono::microseconds>(2 * pause, kLongestPause)) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      *status = -1;
      return true;  // the caller's own wait reports it
    }
    if (std::chrono::steady_clock::now() >= *deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

// Kills a tool that ran past its limit and reaps it. A tool stuck in the
// kernel (a pgrep reading the /proc entry of a hung process) dies only when
// it wakes, so the reaping waits on a task of its own; without one the
// child stays a zombie until kelod ends, which costs a process slot only.
void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  Result<std::thread> reaper = startThread([pid] {
    int status;
    (void)waitChild(pid, &status);
  });
  if (reaper.ok()) reaper.value().detach();
}

}  // namespace

runResult runCapture(const std::vector<std::string>& argv, bool mergeStderr,
                     std::optional<std::chrono::milliseconds> limit) {
  runResult res;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.err = Error::sys("pipe", "", errno);
    return res;
  }
  uniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  fileActions fa = newFileActions();
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(fa.get(), writeEnd.get(), 1);
  if (mergeStderr) {
    posix_spawn_file_actions_adddup2(fa.get(), writeEnd.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  addCloseFromThree(fa.get());
  cleanMask attr;
  pid_t pid = 0;
  auto args = cArgs(argv);
  int rc =
      ::posix_spawnp(&pid, args[0], fa.get(), &attr.a, args.data(), environ);
  fa.reset();
  // Only the child may hold the write end now, so the reads below end when
  // it exits.
  writeEnd.reset();
  if (rc != 0) {
    res.err = Error::sys("exec: \"" + argv[0] + "\"", "", rc);
    return res;
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  int status = 0;
  if (!readUntil(readEnd.get(), res.output, deadline) ||
      !exitedBy(pid, &status, deadline)) {
    killAndReap(pid);
    res.err = Error::make(argv[0] + ": timed out after " +
                          std::to_string(limit->count()) + " ms");
    return res;
  }
  readEnd.reset();
  if (status == -1 && waitChild(pid, &status) < 0) {
    res.err = Error::sys("wait", "", errno);
    return res;
  }
  res.err = exitError(status);
  if (WIFEXITED(status)) res.exitStatus = WEXITSTATUS(status);
  return res;
}

Result<pid_t> spawnProcess(const std::string& program,
                           const std::vector<std::string>& argv,
                           const std::string& cwd, int outFd,
                           bool ownGroup) {
  fileActions fa = newFileActions();
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(fa.get(), outFd, 1);
  posix_spawn_file_actions_adddup2(fa.get(), outFd, 2);
  posix_spawn_file_actions_addchdir_np(fa.get(), cwd.c_str());
  addCloseFromThree(fa.get());
  cleanMask attr;
  if (ownGroup) {
    short flags = 0;
    posix_spawnattr_getflags(&attr.a, &flags);
    posix_spawnattr_setflags(&attr.a, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
    posix_spawnattr_setpgroup(&attr.a, 0);
  }
  pid_t pid = 0;
  auto args = cArgs(argv);
  int rc = ::posix_spawn(&pid, program.c_str(), fa.get(), &attr.a, args.data(),
                         environ);
  if (rc != 0) return Error::sys("fork/exec", program, rc);
  return pid;
}

bool onSearchPath(const std::string& name) {
  const char* env = ::getenv("PATH");
  // What the C libraries search when PATH is unset (musl the first too).
  std::string path = env ? env : "/usr/local/bin:/bin:/usr/bin";
  for (std::string_view dir : splitAll(path, ':')) {
    // An empty entry is the working directory.
    std::string file = (dir.empty() ? std::string(".") : std::string(dir)) +
                       "/" + name;
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(file.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace kelod
