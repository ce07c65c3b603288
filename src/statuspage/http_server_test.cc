#include "statuspage/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/event.h"

namespace kelod {
namespace {

using namespace std::chrono_literals;

// A connection to port on 127.0.0.1, from the loopback address 127.0.0.from
// when from is not 0 (every 127/8 address is the loopback's own).
int connectTo(int port, int from = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv = {20, 0};  // a hung server fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (from != 0) {
    sockaddr_in src = {};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(from));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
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
             threadStarter starter = startThread) {
    server_ = std::make_unique<httpServer>(0, std::move(h), limits,
                                           std::move(starter));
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

TEST_F(HTTPServer, KeepAliveServesSeveralRequests) {
  start(echoPath);
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  for (const char* path : {"/one", "/two"}) {
    sendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string want = std::string("path=") + path;
    std::string got;
    char buf[4096];
    while (got.size() < want.size() || bodyOf(got) != want) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      ASSERT_GT(n, 0) << got;
      got.append(buf, static_cast<size_t>(n));
    }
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

// One client address cannot take more than its share: its connections past
// the cap are closed at once, and another address is still served.
TEST_F(HTTPServer, ConnectionsPerAddressAreCapped) {
  httpLimits limits;
  limits.perAddress = 3;
  start(echoPath, limits);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    int fd = connectTo(port_, 2);
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\nX-Half: ");
    held.push_back(fd);
  }
  int over = connectTo(port_, 2);
  ASSERT_GE(over, 0);
  EXPECT_TRUE(closedByServer(over));
  ::close(over);
  EXPECT_EQ(bodyOf(exchange(port_, "GET /fresh HTTP/1.0\r\n\r\n")),
            "path=/fresh");
  // A half-sent request of the address is still served once it completes.
  sendAll(held[1], "1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bodyOf(readToEnd(held[1])), "path=/slow");
  for (int fd : held) ::close(fd);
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
      int fd = connectTo(port_, 10 + i);  // five addresses: no address cap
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

TEST(HTTPLimits, TheCapLeavesTheReserveFree) {
  httpLimits limits;  // 32 connections, 64 descriptors in reserve
  const struct {
    unsigned long openFiles;
    unsigned cap;
  } cases[] = {
      {1024, 32},     // procd's usual limit: the cap itself
      {1u << 20, 32},
      {128, 32},      // (128 - 64) / 2
      {100, 18},
      {64, 1},        // nothing left above the reserve: one still
      {10, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectionCap(limits, c.openFiles), c.cap) << c.openFiles;
  }
}

// Without a thread to stop the server, the shutdown still returns at once,
// refuses new connections and frees the port.
TEST_F(HTTPServer, ShutdownWithoutAThreadFreesThePort) {
  start(echoPath, {}, [](std::function<void()>) -> Result<std::thread> {
    return Error::make("start thread: Resource temporarily unavailable");
  });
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

TEST(HTTPServerListen, ShutdownBeforeServingEndsServingAtOnce) {
  httpServer server(0, echoPath);
  server.shutdown(std::chrono::steady_clock::now());
  EXPECT_FALSE(server.listenAndServe());
  EXPECT_EQ(server.boundPort(), 0);
}

}  // namespace
}  // namespace kelod
