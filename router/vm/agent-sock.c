/* agent-sock: the sockets (and the tun device) that the tests' agent in an
 * emulated router needs and busybox does not give (tests/daemon/agent.py).
 * In the firmware as /usr/bin/agent-sock; not part of kelod.
 *
 *   agent-sock connect [-s SOURCE] HOST PORT
 *       A TCP connection to HOST:PORT (an IPv4 or IPv6 address), from the
 *       address SOURCE when given; then standard input goes to it and what
 *       it sends to standard output. The end of standard input shuts the
 *       connection's sending side; the end of the connection ends the
 *       program, so a connection the server closes closes the tunnel too.
 *       A connection that cannot be made prints "agent-sock: ..." on
 *       standard error and exits 1.
 *   agent-sock listen ADDRESS PORT
 *       A socket bound to ADDRESS:PORT and listening (on "::", IPv4 too,
 *       as the kernel's default has it), which accepts nothing; prints
 *       "listening" once it listens, then holds the port until standard
 *       input ends.
 *   agent-sock tun NAME
 *       Makes NAME a lasting tun device (no link-layer address), as
 *       `ip tuntap add NAME mode tun` does; busybox's ip cannot.
 *
 * Plain POSIX and the C library only, so the router toolchain builds it
 * static like busybox. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static int fail(const char *what) {
  fprintf(stderr, "agent-sock: %s: %s\n", what, strerror(errno));
  return 1;
}

/* Fills *sa from a numeric address and a port; returns its length, or 0
 * when text is no address. */
static socklen_t address(const char *text, const char *port,
                         struct sockaddr_storage *sa) {
  char *end;
  long n = strtol(port, &end, 10);
  if (*port == '\0' || *end != '\0' || n < 0 || n > 65535) return 0;
  memset(sa, 0, sizeof *sa);
  struct sockaddr_in *v4 = (struct sockaddr_in *)sa;
  struct sockaddr_in6 *v6 = (struct sockaddr_in6 *)sa;
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons((unsigned short)n);
    return sizeof *v4;
  }
  if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons((unsigned short)n);
    return sizeof *v6;
  }
  return 0;
}

/* Writes all of buf to fd; 0, or -1 on an error. */
static int write_all(int fd, const char *buf, ssize_t len) {
  while (len > 0) {
    ssize_t w = write(fd, buf, (size_t)len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    buf += w;
    len -= w;
  }
  return 0;
}

static int relay(int sock) {
  struct pollfd fds[2] = {{.fd = 0, .events = POLLIN}, {.fd = sock, .events = POLLIN}};
  char buf[16384];
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail("poll");
    }
    if (fds[1].revents) {
      ssize_t n = read(sock, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      /* The server's end (or a reset): the tunnel ends with it. */
      if (n <= 0) return 0;
      if (write_all(1, buf, n) < 0) return 0;
    }
    if (fds[0].revents) {
      ssize_t n = read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        shutdown(sock, SHUT_WR);
        fds[0].fd = -1;
      } else if (write_all(sock, buf, n) < 0) {
        return 0;
      }
    }
  }
}

static int do_connect(int argc, char **argv) {
  const char *source = NULL;
  if (argc >= 2 && strcmp(argv[0], "-s") == 0) {
    source = argv[1];
    argv += 2;
    argc -= 2;
  }
  if (argc != 2) return 2;
  struct sockaddr_storage to, from;
  socklen_t to_len = address(argv[0], argv[1], &to);
  socklen_t from_len = source ? address(source, "0", &from) : 0;
  if (to_len == 0 || (source && from_len == 0)) {
    fprintf(stderr, "agent-sock: not an address and port: %s %s\n", argv[0], argv[1]);
    return 2;
  }
  int s = socket(to.ss_family, SOCK_STREAM, 0);
  if (s < 0) return fail("socket");
  if (source && bind(s, (struct sockaddr *)&from, from_len) < 0) return fail("bind");
  if (connect(s, (struct sockaddr *)&to, to_len) < 0) return fail("connect");
  return relay(s);
}

static int do_listen(int argc, char **argv) {
  if (argc != 2) return 2;
  struct sockaddr_storage at;
  socklen_t len = address(argv[0], argv[1], &at);
  if (len == 0) {
    fprintf(stderr, "agent-sock: not an address and port: %s %s\n", argv[0], argv[1]);
    return 2;
  }
  int s = socket(at.ss_family, SOCK_STREAM, 0);
  if (s < 0) return fail("socket");
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(s, (struct sockaddr *)&at, len) < 0) return fail("bind");
  if (listen(s, 1) < 0) return fail("listen");
  printf("listening\n");
  fflush(stdout);
  char buf[256];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) return 0;
  }
}

static int do_tun(int argc, char **argv) {
  if (argc != 1 || strlen(argv[0]) >= IFNAMSIZ) return 2;
  int fd = open("/dev/net/tun", O_RDWR);
  if (fd < 0) return fail("/dev/net/tun");
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  strcpy(ifr.ifr_name, argv[0]);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) return fail("TUNSETIFF");
  if (ioctl(fd, TUNSETPERSIST, 1) < 0) return fail("TUNSETPERSIST");
  return 0;
}

int main(int argc, char **argv) {
  int status = 2;
  if (argc >= 2 && strcmp(argv[1], "connect") == 0) status = do_connect(argc - 2, argv + 2);
  else if (argc >= 2 && strcmp(argv[1], "listen") == 0) status = do_listen(argc - 2, argv + 2);
  else if (argc >= 2 && strcmp(argv[1], "tun") == 0) status = do_tun(argc - 2, argv + 2);
  if (status == 2)
    fprintf(stderr, "usage: agent-sock connect [-s SOURCE] HOST PORT\n"
                    "       agent-sock listen ADDRESS PORT\n"
                    "       agent-sock tun NAME\n");
  return status;
}
