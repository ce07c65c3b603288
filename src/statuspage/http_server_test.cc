#include "statuspage/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "core/event.h"

namespace kelod {
namespace {

using namespace std::chrono_literals;

// The socket address of an IPv4 or IPv6 address text and a port.
sockaddr_storage socketAddress(const std::string& ip, int port = 0) {
  sockaddr_storage ss = {};
  auto p = htons(static_cast<uint16_t>(port));
  if (ip.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = p;
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &a->sin_addr), 1) << ip;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = p;
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr), 1) << ip;
  }
  return ss;
}

// A connection to port on the loopback, from the address from when it is
// not empty (every 127/8 address is the loopback's own; an IPv6 one must
// have been given to it): to 127.0.0.1 from an IPv4 address, to ::1 from an
// IPv6 one.
int connectTo(int port, const std::string& from = "") {
  bool v6 = from.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv = {20, 0};  // a hung server fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!from.empty()) {
    sockaddr_storage src = socketAddress(from);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_storage to = socketAddress(v6 ? "::1" : "127.0.0.1", port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(s.size()));
}

std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends one request that asks for the connection to close, and returns the
// whole answer.
std::string exchange(int port, const std::string& request) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  sendAll(fd, request);
  std::string out = readToEnd(fd);
  ::close(fd);
  return out;
}

std::string bodyOf(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Whether the server closed the connection: the read ends (or is reset)
// rather than timing out.
bool closedByServer(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

// A server whose daemon a test leaves to the process exit.
httpServer* gLeftToExit = nullptr;

class HTTPServer : public testing::Test {
 protected:
  void start(httpHandler h, httpLimits limits = {},
             threadStarter starter = startThread,
             neighbourReader neighbours = readNeighbours) {
    server_ = std::make_unique<httpServer>(0, std::move(h), limits,
                                           std::move(starter),
                                           std::move(neighbours));
    listener_ = std::thread([this] { served_ = server_->listenAndServe(); });
    for (int i = 0; i < 500 && server_->boundPort() == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    port_ = server_->boundPort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (!server_) return;
    server_->shutdown(std::chrono::steady_clock::now() + 5s);
    listener_.join();
    EXPECT_FALSE(served_) << served_.message();
  }

  std::unique_ptr<httpServer> server_;
  std::thread listener_;
  Error served_;
  int port_ = 0;
};

httpResponse echoPath(const httpRequest& req) {
  httpResponse r;
  r.headers = {{"Content-Type", "text/plain"}, {"X-Test", "yes"}};
  r.body = "path=" + req.path;
  if (req.host) r.headers.emplace_back("X-Host", "[" + *req.host + "]");
  return r;
}

TEST_F(HTTPServer, AnswersEveryMethodByDecodedPath) {
  start(echoPath);
  const struct {
    std::string request;
    std::string body;
  } cases[] = {
      {"GET /api HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "path=/api"},
      {"GET /api?t=1712345678901 HTTP/1.1\r\nHost: x\r\nConnection: "
       "close\r\n\r\n",
       "path=/api"},
      {"GET /a%20b%2Fc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "path=/a b/c"},
      {"GET /api%00x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "path=/api%00x"},
      {"POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\nhello",
       "path=/api"},
      {"DELETE /api/log HTTP/1.0\r\n\r\n", "path=/api/log"},
      {"HEAD /api HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    std::string answer = exchange(port_, c.request);
    EXPECT_EQ(answer.substr(0, 15), answer.find("HTTP/1.0") == 0
                                        ? "HTTP/1.0 200 OK"
                                        : "HTTP/1.1 200 OK")
        << c.request;
    EXPECT_NE(answer.find("\r\nX-Test: yes\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(answer), c.body) << c.request;
  }
  // HEAD tells the length of the body it leaves out.
  std::string head = exchange(
      port_, "HEAD /api HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 9\r\n"), std::string::npos) << head;
}

// Asks for path on the kept-alive connection fd; returns whether the
// echoed answer came.
bool askKeptAlive(int fd, const std::string& path) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(req.size())) {
    return false;
  }
  std::string want = "path=" + path, got;
  char buf[4096];
  while (got.size() < want.size() || bodyOf(got) != want) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// A page polls on one kept-alive connection for longer than the request
// deadline: each request has the deadline from the end of the answer before.
TEST_F(HTTPServer, KeepAliveServesSeveralRequestsEachInItsDeadline) {
  httpLimits limits;
  limits.requestDeadline = 2s;
  start(echoPath, limits);
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  for (const char* path : {"/one", "/two", "/three", "/four", "/five"}) {
    EXPECT_TRUE(askKeptAlive(fd, path)) << path;
    std::this_thread::sleep_for(800ms);
  }
  ::close(fd);
}

TEST_F(HTTPServer, PassesTheHostHeaderAsSent) {
  start(echoPath);
  const struct {
    const char* request;
    const char* hostHeader;  // nullptr: none passed
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: Router.LAN:7615\r\nConnection: close\r\n\r\n",
       "X-Host: [Router.LAN:7615]"},
      {"GET / HTTP/1.1\r\nHost: \r\nConnection: close\r\n\r\n",
       "X-Host: []"},
      {"GET / HTTP/1.0\r\n\r\n", nullptr},
  };
  for (const auto& c : cases) {
    std::string answer = exchange(port_, c.request);
    ASSERT_EQ(bodyOf(answer), "path=/") << c.request;
    if (c.hostHeader) {
      EXPECT_NE(answer.find(std::string("\r\n") + c.hostHeader + "\r\n"),
                std::string::npos)
          << answer;
    } else {
      EXPECT_EQ(answer.find("X-Host"), std::string::npos) << answer;
    }
  }
}

constexpr char kHalfRequest[] = "GET /slow HTTP/1.1\r\nHost: x\r\nX-Half: ";
constexpr char kRestOfRequest[] = "1\r\nConnection: close\r\n\r\n";

// Connections from each address of from, each with half a request sent.
std::vector<int> holdHalfRequests(int port,
                                  const std::vector<std::string>& from) {
  std::vector<int> held;
  for (const auto& addr : from) {
    int fd = connectTo(port, addr);
    EXPECT_GE(fd, 0) << addr;
    if (fd < 0) continue;
    sendAll(fd, kHalfRequest);
    held.push_back(fd);
  }
  return held;
}

// Whether a connection from the address from is closed at once: a whole
// request on it gets no answer (an idle connection would be closed too, by
// the idle time-out).
bool refusedFrom(int port, const std::string& from) {
  int fd = connectTo(port, from);
  if (fd < 0) return true;
  std::string req = "GET /over HTTP/1.0\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  bool answered = !readToEnd(fd).empty();
  ::close(fd);
  return !answered;
}

// Whether a request from the address from is answered.
bool servedFrom(int port, const std::string& from) {
  int fd = connectTo(port, from);
  if (fd < 0) return false;
  bool answered = askKeptAlive(fd, "/fresh");
  ::close(fd);
  return answered;
}

// One device cannot take more than its share: its connections past the cap
// are closed at once, and another device is still served.
TEST_F(HTTPServer, ConnectionsPerDeviceAreCapped) {
  httpLimits limits;
  limits.perDevice = 3;
  start(echoPath, limits);
  std::vector<int> held =
      holdHalfRequests(port_, {"127.0.0.2", "127.0.0.2", "127.0.0.2"});
  EXPECT_TRUE(refusedFrom(port_, "127.0.0.2"));
  EXPECT_TRUE(servedFrom(port_, "127.0.0.3"));
  // A half-sent request of the device is still served once it completes.
  sendAll(held[1], kRestOfRequest);
  EXPECT_EQ(bodyOf(readToEnd(held[1])), "path=/slow");
  for (int fd : held) ::close(fd);
}

// A device that opens many connections at once (an app that reconnects in a
// loop, a flood) fills the kernel's queue of connections the server has not
// yet taken, and while that queue is full the kernel drops every other
// client's connection request too: the client sends it again only after a
// second. The queue holds such a burst, and the server empties it, so a
// client that comes right after is let in on its first try.
TEST_F(HTTPServer, ABurstOfConnectionsFromOneDeviceLeavesOthersAFirstTry) {
  constexpr int kBurst = 900;
  rlimit was = {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max != RLIM_INFINITY && was.rlim_max < kBurst + 128) {
    GTEST_SKIP() << "open-file limit " << was.rlim_max << " is below the burst";
  }
  start(echoPath);
  // Raised after the start, so that the server's own caps stay the usual.
  rlimit more = was;
  more.rlim_cur = kBurst + 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &more), 0);
  std::vector<int> burst;
  sockaddr_storage to = socketAddress("127.0.0.1", port_);
  sockaddr_storage from = socketAddress("127.0.0.66");
  for (int i = 0; i < kBurst; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    burst.push_back(fd);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  int fd = connectTo(port_, "127.0.0.5");
  ASSERT_GE(fd, 0);
  tcp_info info = {};
  socklen_t len = sizeof info;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  EXPECT_EQ(info.tcpi_total_retrans, 0u)
      << "the connection request was dropped and sent again";
  EXPECT_TRUE(askKeptAlive(fd, "/fresh"));
  ::close(fd);
  for (int b : burst) ::close(b);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
}

// Moves the calling thread into a network namespace of its own whose
// loopback is up and has the IPv6 addresses fd00::1/64, fd00::2/64 and
// fd00::3/64 too; threads it starts later are in it as well. Returns why it
// could not.
std::string enterOwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("no network namespace: ") + std::strerror(errno);
  }
  int rc = std::system(
      "ip link set lo up && ip addr add fd00::1/64 dev lo nodad && "
      "ip addr add fd00::2/64 dev lo nodad && "
      "ip addr add fd00::3/64 dev lo nodad");
  return rc == 0 ? "" : "ip failed to set up the loopback";
}

// Runs body on a thread in a network namespace of its own (enterOwnNetwork);
// returns why it could not, for the test to skip.
std::string inOwnNetwork(const std::function<void()>& body) {
  std::string skipped;
  std::thread t([&] {
    skipped = enterOwnNetwork();
    if (skipped.empty()) body();
  });
  t.join();
  return skipped;
}

// A neighbour entry: ip resolved to mac.
neighbour neigh(const std::string& ip, const std::string& mac) {
  neighbour n;
  sockaddr_storage ss = socketAddress(ip);
  if (ss.ss_family == AF_INET) {
    n.family = AF_INET;
    std::memcpy(n.addr.data(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr,
                4);
  } else {
    n.family = AF_INET6;
    std::memcpy(n.addr.data(),
                &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, 16);
  }
  n.mac = mac;
  return n;
}

// A client the neighbour table does not know (the loopback's addresses are
// never in it) counts once for its IPv4 address and once for its IPv6 /64,
// whichever addresses of the prefix it uses; while it holds its share of
// both, other clients are served and the prefix gets nothing more.
TEST_F(HTTPServer, AnUnknownClientCountsByIPv4AddressAndIPv6Prefix) {
  std::string skipped = inOwnNetwork([&] {
    httpLimits limits;
    limits.connections = 10;
    limits.perDevice = 3;
    start(echoPath, limits);
    std::vector<int> held =
        holdHalfRequests(port_, {"127.0.0.2", "127.0.0.2", "127.0.0.2",
                                 "fd00::1", "fd00::2", "fd00::1"});
    for (const char* addr : {"127.0.0.2", "fd00::1", "fd00::2", "fd00::3"}) {
      EXPECT_TRUE(refusedFrom(port_, addr)) << addr;
    }
    for (const char* addr : {"127.0.0.3", "::1"}) {
      EXPECT_TRUE(servedFrom(port_, addr)) << addr;
    }
    // Once the client lets go of its IPv6 connections, the prefix is served
    // again (as soon as the server has seen them close).
    for (size_t i = 3; i < held.size(); ++i) ::close(held[i]);
    bool served = false;
    for (int i = 0; i < 100 && !(served = servedFrom(port_, "fd00::2")); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(served);
    for (size_t i = 0; i < 3; ++i) ::close(held[i]);
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// On a LAN every device has addresses of the one /64, and each device is
// told apart by its link-layer address: a device counts once over IPv4 and
// all its IPv6 addresses, and another device of the same /64 is served.
TEST_F(HTTPServer, ADeviceOfTheNeighbourTableCountsOnceWhateverItsAddresses) {
  std::string skipped = inOwnNetwork([&] {
    httpLimits limits;
    limits.connections = 10;
    limits.perDevice = 3;
    const std::vector<neighbour> table = {
        neigh("127.0.0.2", "02:4b:45:4c:4f:0a"),
        neigh("fd00::1", "02:4b:45:4c:4f:0a"),
        neigh("fd00::2", "02:4b:45:4c:4f:0a"),
        neigh("fd00::3", "02:4b:45:4c:4f:0b"),
    };
    start(echoPath, limits, startThread,
          [table]() -> Result<std::vector<neighbour>> { return table; });
    std::vector<int> held =
        holdHalfRequests(port_, {"127.0.0.2", "fd00::1", "fd00::2"});
    for (const char* addr : {"127.0.0.2", "fd00::1", "fd00::2"}) {
      EXPECT_TRUE(refusedFrom(port_, addr)) << addr;
    }
    for (const char* addr : {"fd00::3", "127.0.0.3", "::1"}) {
      EXPECT_TRUE(servedFrom(port_, addr)) << addr;
    }
    for (int fd : held) ::close(fd);
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A neighbour table that cannot be read leaves every client to its address:
// the server still serves, and still caps each address.
TEST_F(HTTPServer, AnUnreadableNeighbourTableFallsBackToAddresses) {
  httpLimits limits;
  limits.perDevice = 2;
  start(echoPath, limits, startThread, []() -> Result<std::vector<neighbour>> {
    return Error::make("neighbour table: socket: Permission denied");
  });
  std::vector<int> held = holdHalfRequests(port_, {"127.0.0.2", "127.0.0.2"});
  EXPECT_TRUE(refusedFrom(port_, "127.0.0.2"));
  EXPECT_TRUE(servedFrom(port_, "127.0.0.3"));
  for (int fd : held) ::close(fd);
}

TEST(DeviceKey, ALANDeviceByItsLinkLayerAddressOthersByAddress) {
  const std::vector<neighbour> table = {
      neigh("192.168.1.23", "02:4b:45:4c:4f:0a"),
      neigh("2001:db8:1:2::a1", "02:4b:45:4c:4f:0a"),
      neigh("2001:db8:1:2:a1b2:c3d4:e5f6:789", "02:4b:45:4c:4f:0a"),
      neigh("2001:db8:1:2::b1", "02:4b:45:4c:4f:0b"),
      neigh("2001:db8::", "02:4b:45:4c:4f:0c"),  // its first 4 bytes: an IPv4
  };
  const struct {
    const char* addr;
    const char* device;
  } cases[] = {
      // Known to the table: one device over IPv4 and all its IPv6 addresses.
      {"192.168.1.23", "mac:02:4b:45:4c:4f:0a"},
      {"::ffff:192.168.1.23", "mac:02:4b:45:4c:4f:0a"},  // dual-stack socket
      {"2001:db8:1:2::a1", "mac:02:4b:45:4c:4f:0a"},
      {"2001:db8:1:2:a1b2:c3d4:e5f6:789", "mac:02:4b:45:4c:4f:0a"},
      {"2001:db8:1:2::b1", "mac:02:4b:45:4c:4f:0b"},  // same /64, other device
      // Not in the table: by address, IPv6 by its /64.
      {"2001:db8:1:2::c1", "ip6:2001:db8:1:2::/64"},
      {"192.168.1.24", "ip4:192.168.1.24"},
      {"::ffff:10.0.0.1", "ip4:10.0.0.1"},
      {"32.1.13.184", "ip4:32.1.13.184"},  // not the IPv6 entry 2001:db8::
      {"2001:db8:1:3::1", "ip6:2001:db8:1:3::/64"},
      {"fe80::1c2d:3eff:fe4f:5a6b", "ip6:fe80::/64"},
      {"::1", "ip6:::/64"},
      {"::192.168.1.23", "ip6:::/64"},  // not mapped: an IPv6 address
  };
  for (const auto& c : cases) {
    sockaddr_storage ss = socketAddress(c.addr);
    EXPECT_EQ(deviceKey(reinterpret_cast<sockaddr*>(&ss), table), c.device)
        << c.addr;
  }
  // Without a table, the same addresses go by address.
  sockaddr_storage ss = socketAddress("2001:db8:1:2::b1");
  EXPECT_EQ(deviceKey(reinterpret_cast<sockaddr*>(&ss), {}),
            "ip6:2001:db8:1:2::/64");
  ss = socketAddress("192.168.1.23");
  EXPECT_EQ(deviceKey(reinterpret_cast<sockaddr*>(&ss), {}),
            "ip4:192.168.1.23");
  sockaddr_un local = {};
  local.sun_family = AF_UNIX;
  EXPECT_EQ(deviceKey(reinterpret_cast<sockaddr*>(&local), table), "");
  EXPECT_EQ(deviceKey(nullptr, table), "");
}

// Connections in all are capped: past the cap, a connection is closed at
// once, and no more requests than the cap run at once.
TEST_F(HTTPServer, ConnectionsInAllAreCapped) {
  httpLimits limits;
  limits.connections = 3;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;
  bool released = false;
  start(
      [&](const httpRequest& req) {
        std::unique_lock<std::mutex> l(mu);
        most = std::max(most, ++inside);
        cv.notify_all();
        cv.wait(l, [&] { return released; });
        --inside;
        return echoPath(req);
      },
      limits);
  std::vector<std::thread> clients;
  std::vector<std::string> answers(5);
  for (int i = 0; i < 5; ++i) {
    clients.emplace_back([&, i] {
      // Five devices: no device cap.
      int fd = connectTo(port_, "127.0.0." + std::to_string(10 + i));
      if (fd < 0) return;
      sendAll(fd, "GET /x HTTP/1.0\r\n\r\n");
      answers[static_cast<size_t>(i)] = readToEnd(fd);
      ::close(fd);
    });
  }
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return inside == 3; }));
  }
  // Time for a fourth to get in, were it let in.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(most, 3);
    released = true;
  }
  cv.notify_all();
  for (auto& t : clients) t.join();
  EXPECT_EQ(std::count(answers.begin(), answers.end(), ""), 2);
  for (const auto& a : answers) {
    if (!a.empty()) {
      EXPECT_EQ(bodyOf(a), "path=/x");
    }
  }
}

// A request that never finishes, and an idle kept-alive connection, are
// closed once nothing has come for the time-out.
TEST_F(HTTPServer, IdleConnectionsAreClosedAfterTheTimeOut) {
  httpLimits limits;
  limits.idleTimeout = 1s;
  start(echoPath, limits);
  int half = connectTo(port_);
  ASSERT_GE(half, 0);
  sendAll(half, "GET /never HTTP/1.1\r\nHost: x\r\nX-Half: ");
  int idle = connectTo(port_);
  ASSERT_GE(idle, 0);
  EXPECT_TRUE(closedByServer(half));
  EXPECT_TRUE(closedByServer(idle));
  ::close(half);
  ::close(idle);
}

// A client that sends its request a line a second never falls silent for
// the idle time-out; it is closed at the request deadline, and other
// clients are served meanwhile.
TEST_F(HTTPServer, ARequestThatNeverEndsIsClosedAtTheDeadline) {
  httpLimits limits;
  limits.requestDeadline = 2s;
  start(echoPath, limits);
  auto begin = std::chrono::steady_clock::now();
  int slow = connectTo(port_);
  ASSERT_GE(slow, 0);
  Event done;
  std::thread trickle([&] {
    std::string line = "GET /slow HTTP/1.1\r\n";
    for (int i = 0; ::send(slow, line.data(), line.size(), MSG_NOSIGNAL) > 0;
         ++i) {
      if (done.waitFor(1s)) return;
      line = "X-Line: " + std::to_string(i) + "\r\n";
    }
  });
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    EXPECT_TRUE(servedFrom(port_, from)) << from;
  }
  EXPECT_TRUE(closedByServer(slow));
  auto took = std::chrono::steady_clock::now() - begin;
  done.fire();
  trickle.join();
  ::close(slow);
  EXPECT_GE(took, 2s);
}

// Whether the process can still open n descriptors (pipes, as a process
// lookup makes them); they are closed again.
bool canOpenDescriptors(int n) {
  std::vector<int> fds(static_cast<size_t>(n), -1);
  bool got = true;
  for (int i = 0; i + 1 < n && got; i += 2) {
    got = ::pipe2(&fds[static_cast<size_t>(i)], O_CLOEXEC) == 0;
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return got;
}

// The child's side of the test below: under an open-file limit of 48, serves
// with 16 descriptors in reserve and writes its port to out; then for each
// byte from in answers on out whether 8 descriptors can still be had; stops
// at the end of in. Returns the exit status.
int serveUnderALowFileLimit(int in, int out) {
  rlimit rl = {48, 48};
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
  httpLimits limits;
  limits.reservedFds = 16;
  httpServer server(0, echoPath, limits);
  std::thread listener([&] { (void)server.listenAndServe(); });
  int port = 0;
  for (int i = 0; i < 500 && (port = server.boundPort()) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  bool told = ::write(out, &port, sizeof port) == ssize_t{sizeof port};
  int status = told ? 0 : 3;
  char c;
  while (status == 0 && ::read(in, &c, 1) == 1) {
    c = canOpenDescriptors(8) ? 'y' : 'n';
    if (::write(out, &c, 1) != 1) status = 3;
  }
  server.shutdown(std::chrono::steady_clock::now() + 2s);
  listener.join();
  return status;
}

// Under a low open-file limit, clients that hold every connection they may
// leave the daemon the descriptors it needs: the first connections are
// served, the rest are closed at once, and a process lookup still gets its
// pipes.
TEST(HTTPLimits, ClientsLeaveTheReserveOfDescriptors) {
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    ::_exit(serveUnderALowFileLimit(toChild[0], fromChild[1]));
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  int port = 0;
  ASSERT_EQ(::read(fromChild[0], &port, sizeof port),
            static_cast<ssize_t>(sizeof port));
  ASSERT_NE(port, 0);
  // 44 clients, each its own device: more than the default cap of 40.
  std::vector<std::string> from;
  for (int i = 0; i < 44; ++i) {
    from.push_back("127.0.0." + std::to_string(10 + i));
  }
  std::vector<int> held = holdHalfRequests(port, from);
  // Connections are taken in order: once one more is closed, every one
  // before it has been served or closed.
  EXPECT_TRUE(refusedFrom(port, "127.0.0.100"));
  char answer = '?';
  EXPECT_EQ(::write(toChild[1], "?", 1), 1);
  EXPECT_EQ(::read(fromChild[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y') << "the clients took the reserve";
  // Half of the 32 descriptors above the reserve: 16 connections served.
  std::vector<bool> served, want(held.size(), false);
  std::fill_n(want.begin(), 16, true);
  for (int fd : held) {
    (void)::send(fd, kRestOfRequest, sizeof kRestOfRequest - 1, MSG_NOSIGNAL);
    served.push_back(bodyOf(readToEnd(fd)) == "path=/slow");
    ::close(fd);
  }
  EXPECT_EQ(served, want);
  ::close(toChild[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(fromChild[0]);
}

// Starts the first thread asked for (the server's watchdog) and fails every
// later one.
threadStarter firstThreadOnly() {
  auto started = std::make_shared<std::atomic<int>>(0);
  return [started](std::function<void()> fn) -> Result<std::thread> {
    if ((*started)++ == 0) return startThread(std::move(fn));
    return Error::make("start thread: Resource temporarily unavailable");
  };
}

// Without a thread to stop the server, the shutdown still returns at once,
// refuses new connections and frees the port.
TEST_F(HTTPServer, ShutdownWithoutAThreadFreesThePort) {
  start(echoPath, {}, firstThreadOnly());
  server_->shutdown(std::chrono::steady_clock::now() + 5s);
  listener_.join();
  EXPECT_FALSE(served_);
  EXPECT_LT(connectTo(port_), 0);
  httpServer again(port_, echoPath);
  Error err;
  std::thread t([&] { err = again.listenAndServe(); });
  for (int i = 0; i < 500 && again.boundPort() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(again.boundPort(), port_);
  again.shutdown(std::chrono::steady_clock::now() + 5s);
  t.join();
  EXPECT_FALSE(err) << err.message();
  // Its quiesced daemon is left to the process exit, reachable from a global
  // so that the leak checker does not count it.
  gLeftToExit = server_.release();
}

TEST_F(HTTPServer, ShutdownFinishesRequestsInProgressAndRefusesNewOnes) {
  Event entered, release;
  start([&](const httpRequest& req) {
    if (req.path == "/wait") {
      entered.fire();
      release.wait();
    }
    return echoPath(req);
  });
  int idle = connectTo(port_);
  ASSERT_GE(idle, 0);
  std::string slowAnswer;
  std::thread client(
      [&] { slowAnswer = exchange(port_, "GET /wait HTTP/1.0\r\n\r\n"); });
  entered.wait();
  std::thread stopper(
      [&] { server_->shutdown(std::chrono::steady_clock::now() + 20s); });
  // The idle connection is closed, and new connections are refused.
  EXPECT_EQ(readToEnd(idle), "");
  ::close(idle);
  int refused = connectTo(port_);
  for (int i = 0; i < 200 && refused >= 0; ++i) {
    ::close(refused);
    std::this_thread::sleep_for(10ms);
    refused = connectTo(port_);
  }
  EXPECT_LT(refused, 0);
  // The request in progress still gets its whole answer.
  release.fire();
  client.join();
  stopper.join();
  EXPECT_EQ(bodyOf(slowAnswer), "path=/wait");
  listener_.join();
  EXPECT_FALSE(served_);
  server_.reset();
}

TEST_F(HTTPServer, ShutdownReturnsAtTheDeadlineWhileAHandlerIsStuck) {
  auto entered = std::make_shared<Event>();
  auto release = std::make_shared<Event>();
  start([entered, release](const httpRequest& req) {
    entered->fire();
    release->wait();
    return echoPath(req);
  });
  std::thread client(
      [this] { exchange(port_, "GET /stuck HTTP/1.0\r\n\r\n"); });
  entered->wait();
  // Should the shutdown wait for the handler, this frees the handler after
  // 5 s, so the test ends either way and the check below fails.
  Event returned;
  std::thread watchdog([&] {
    if (!returned.waitFor(5s)) release->fire();
  });
  auto begin = std::chrono::steady_clock::now();
  server_->shutdown(begin + 200ms);
  auto took = std::chrono::steady_clock::now() - begin;
  returned.fire();
  watchdog.join();
  EXPECT_FALSE(release->fired()) << "the shutdown waited for the handler";
  // The request in progress had the time up to the deadline.
  EXPECT_GE(took, 200ms);
  release->fire();
  client.join();
  listener_.join();
  server_.reset();
}

TEST(HTTPServerListen, PortInUseIsReported) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin6_port);

  httpServer server(port, echoPath);
  Error err = server.listenAndServe();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "listen tcp :" + std::to_string(port) +
                               ": bind: Address already in use");
  ::close(fd);

  httpServer bad(70000, echoPath);
  err = bad.listenAndServe();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "listen tcp :70000: invalid port");
}

// Without its watchdog the server would let requests run for ever: it does
// not serve at all.
TEST(HTTPServerListen, NoThreadForTheWatchdogIsReported) {
  httpServer server(
      0, echoPath, {}, [](std::function<void()>) -> Result<std::thread> {
        return Error::make("start thread: Resource temporarily unavailable");
      });
  Error err = server.listenAndServe();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "listen tcp :0: start watchdog: start thread: Resource "
            "temporarily unavailable");
  EXPECT_EQ(server.boundPort(), 0);
}

TEST(HTTPServerListen, ShutdownBeforeServingEndsServingAtOnce) {
  httpServer server(0, echoPath);
  server.shutdown(std::chrono::steady_clock::now());
  EXPECT_FALSE(server.listenAndServe());
  EXPECT_EQ(server.boundPort(), 0);
}

}  // namespace
}  // namespace kelod
