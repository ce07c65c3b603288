#include "core/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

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
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;  // no /proc: close-on-exec is all there is
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd < 3 || fd == ::dirfd(dir)) continue;
    posix_spawn_file_actions_addclose(fa, static_cast<int>(fd));
  }
  ::closedir(dir);
#endif
}

// Spawn attributes that give the child an empty signal mask: the daemon's
// tasks run with SIGTERM and SIGINT blocked, and a child must not inherit
// that. Dispositions are inherited as usual (SIGHUP stays ignored).
struct cleanMask {
  cleanMask() {
    posix_spawnattr_init(&a);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&a, &none);
    posix_spawnattr_setflags(&a, POSIX_SPAWN_SETSIGMASK);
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

}  // namespace

runResult runCapture(const std::vector<std::string>& argv, bool mergeStderr) {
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
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    res.output.append(buf, static_cast<size_t>(n));
  }
  readEnd.reset();
  int status = 0;
  if (waitChild(pid, &status) < 0) {
    res.err = Error::sys("wait", "", errno);
    return res;
  }
  res.err = exitError(status);
  return res;
}

Result<pid_t> spawnProcess(const std::string& program,
                           const std::vector<std::string>& argv,
                           const std::string& cwd, int outFd) {
  fileActions fa = newFileActions();
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(fa.get(), outFd, 1);
  posix_spawn_file_actions_adddup2(fa.get(), outFd, 2);
  posix_spawn_file_actions_addchdir_np(fa.get(), cwd.c_str());
  addCloseFromThree(fa.get());
  cleanMask attr;
  pid_t pid = 0;
  auto args = cArgs(argv);
  int rc = ::posix_spawn(&pid, program.c_str(), fa.get(), &attr.a, args.data(),
                         environ);
  if (rc != 0) return Error::sys("fork/exec", program, rc);
  return pid;
}

}  // namespace kelod
