#include "statuspage/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/event.h"

namespace kelod {
namespace {

using namespace std::chrono_literals;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv = {20, 0};  // a hung server fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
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

class HTTPServer : public testing::Test {
 protected:
  void start(httpHandler h) {
    server_ = std::make_unique<httpServer>(0, std::move(h));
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

httpResponse echoPath(const std::string& path) {
  httpResponse r;
  r.headers = {{"Content-Type", "text/plain"}, {"X-Test", "yes"}};
  r.body = "path=" + path;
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

TEST_F(HTTPServer, IdleAndHalfSentConnectionsHoldUpNothing) {
  start(echoPath);
  std::vector<int> held;
  for (int i = 0; i < 400; ++i) {
    int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    if (i % 2) sendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\nX-Half: ");
    held.push_back(fd);
  }
  EXPECT_EQ(bodyOf(exchange(port_, "GET /fresh HTTP/1.0\r\n\r\n")),
            "path=/fresh");
  // The half-sent requests are still served once they complete.
  sendAll(held[1], "1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bodyOf(readToEnd(held[1])), "path=/slow");
  for (int fd : held) ::close(fd);
}

TEST_F(HTTPServer, ShutdownFinishesRequestsInProgressAndRefusesNewOnes) {
  Event entered, release;
  start([&](const std::string& path) {
    if (path == "/wait") {
      entered.fire();
      release.wait();
    }
    return echoPath(path);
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
  start([entered, release](const std::string& path) {
    entered->fire();
    release->wait();
    return echoPath(path);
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
