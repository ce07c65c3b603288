// Built with the mipsel router toolchain (position-dependent code without
// abicalls) and run under qemu: the calls into musl's hand-written PIC
// functions, which find their GOT from $t9, work: pipe, its error path
// (a call through the GOT), and sigsetjmp with siglongjmp. Prints "ok" or
// the first failure.
#include <errno.h>
#include <setjmp.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

static volatile int jumps;

static int check(const char* what, int ok) {
  if (!ok) printf("FAIL %s (errno %d)\n", what, errno);
  return ok;
}

int main(void) {
  int fds[2];
  char c = 0;
  if (!check("pipe", pipe(fds) == 0)) return 1;
  if (!check("pipe's ends", write(fds[1], "x", 1) == 1 && read(fds[0], &c, 1) == 1 && c == 'x'))
    return 1;
  close(fds[0]);
  close(fds[1]);
  // Room for no new descriptor: pipe fails through __syscall_ret.
  struct rlimit few = {3, 3};
  if (!check("setrlimit", setrlimit(RLIMIT_NOFILE, &few) == 0)) return 1;
  errno = 0;
  if (!check("pipe beyond the descriptor limit", pipe(fds) == -1 && errno == EMFILE)) return 1;
  sigjmp_buf env;
  if (sigsetjmp(env, 1) == 0) {
    jumps++;
    siglongjmp(env, 1);
  }
  if (!check("siglongjmp", jumps == 1)) return 1;
  puts("ok");
  return 0;
}
