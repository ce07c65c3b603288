#include "statuspage/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <variant>

#include "core/event.h"
#include "core/unique_fd.h"

namespace kelod {
namespace {

// Each connection thread needs little: the handlers keep their buffers on
// the heap. A small stack keeps hundreds of open connections cheap in
// address space on a 32-bit router.
constexpr size_t kConnectionStack = 512 * 1024;
// Connections the kernel has completed and the server not yet taken wait
// in the listen queue. While it is full the kernel drops every new client's
// connection request, and the client sends it again only a second later: a
// short queue lets one device that opens hundreds of connections at once
// shut everyone else out for that second. This one holds such a burst while
// the server takes its connections and closes those past the device's share;
// a queued connection costs the kernel about 2 KiB, so a full queue is about
// 2 MiB, for the moments of the burst. The kernel caps it at somaxconn.
constexpr int kListenBacklog = 1024;

Error listenError(long port, const char* op, int err) {
  return Error::wrap("listen tcp :" + std::to_string(port),
                     Error::sys(op, "", err));
}

// Why binding and listening on one family failed: the step and its errno.
struct listenFailure {
  const char* op;
  int err;
};

// A listening socket of family on port, or the step that failed.
std::variant<uniqueFd, listenFailure> bindAndListen(int family, long port) {
  uniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return listenFailure{"socket", errno};
  int on = 1, off = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage addr = {};
  socklen_t len;
  if (family == AF_INET6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return listenFailure{"bind", errno};
  }
  if (::listen(fd.get(), kListenBacklog) != 0) {
    return listenFailure{"listen", errno};
  }
  return fd;
}

// A listening socket on every local address: dual-stack IPv6 where the
// system has IPv6, else IPv4.
Result<uniqueFd> listenAnyAddress(long port) {
  if (port < 0 || port > 65535) {
    return Error::make("listen tcp :" + std::to_string(port) +
                       ": invalid port");
  }
  auto got = bindAndListen(AF_INET6, port);
  if (auto* f = std::get_if<listenFailure>(&got)) {
    bool noIPv6 = (f->op == std::string_view("socket") &&
                   f->err == EAFNOSUPPORT) ||
                  (f->op == std::string_view("bind") && f->err == EADDRNOTAVAIL);
    if (noIPv6) got = bindAndListen(AF_INET, port);
  }
  if (auto* f = std::get_if<listenFailure>(&got)) {
    return listenError(port, f->op, f->err);
  }
  return std::move(std::get<uniqueFd>(got));
}

unsigned long openFileLimit() {
  rlimit rl = {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return 1UL << 20;
  }
  return static_cast<unsigned long>(rl.rlim_cur);
}

int localPort(int fd) {
  sockaddr_storage addr = {};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes in place. "%00" stays as it is: the path is handed on
// as a C string, and a decoded NUL would cut it short ("/api%00x" must not
// read as "/api").
size_t unescapePath(void*, MHD_Connection*, char* s) {
  char* out = s;
  for (const char* in = s; *in;) {
    int hi, lo;
    if (in[0] == '%' && (hi = hexValue(in[1])) >= 0 &&
        (lo = hexValue(in[2])) >= 0 && (hi | lo) != 0) {
      *out++ = static_cast<char>(hi * 16 + lo);
      in += 3;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
  return static_cast<size_t>(out - s);
}

void deleteString(void* s) { delete static_cast<std::string*>(s); }

MHD_Response* makeResponse(httpResponse& r) {
  if (r.staticBody.data() != nullptr) {
    return MHD_create_response_from_buffer(
        r.staticBody.size(), const_cast<char*>(r.staticBody.data()),
        MHD_RESPMEM_PERSISTENT);
  }
  auto* body = new std::string(std::move(r.body));
  MHD_Response* resp = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), deleteString, body);
  if (resp == nullptr) delete body;
  return resp;
}

// The bytes of a client's socket address, its port included: what tells
// one connection from another at accept time.
std::string endpointOf(const sockaddr* addr) {
  if (addr == nullptr) return "";
  size_t len = addr->sa_family == AF_INET    ? sizeof(sockaddr_in)
               : addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                             : 0;
  return std::string(reinterpret_cast<const char*>(addr), len);
}

// Connections one device may hold under the connection cap: perDevice, but
// few enough that a device counted twice (one that is not in the neighbour
// table, by its IPv4 address and its IPv6 prefix) still leaves one
// connection to others; at least 1.
unsigned perDeviceCap(const httpLimits& limits, unsigned cap) {
  return std::min(limits.perDevice, std::max(1u, (cap - 1) / 2));
}

}  // namespace

std::string deviceKey(const sockaddr* addr,
                      const std::vector<neighbour>& neighbours) {
  if (addr == nullptr) return "";
  int family;
  std::array<uint8_t, 16> ip{};
  if (addr->sa_family == AF_INET) {
    family = AF_INET;
    std::memcpy(ip.data(),
                &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
  } else if (addr->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    family = IN6_IS_ADDR_V4MAPPED(&a6) ? AF_INET : AF_INET6;
    if (family == AF_INET) {
      std::memcpy(ip.data(), &a6.s6_addr[12], 4);
    } else {
      std::memcpy(ip.data(), &a6.s6_addr[0], 16);
    }
  } else {
    return "";
  }
  for (const neighbour& n : neighbours) {
    if (n.family == family && n.addr == ip) return "mac:" + n.mac;
  }
  char text[INET6_ADDRSTRLEN] = "";
  if (family == AF_INET) {
    ::inet_ntop(AF_INET, ip.data(), text, sizeof text);
    return std::string("ip4:") + text;
  }
  std::fill(ip.begin() + 8, ip.end(), uint8_t{0});
  ::inet_ntop(AF_INET6, ip.data(), text, sizeof text);
  return std::string("ip6:") + text + "/64";
}

struct httpServer::impl {
  impl(long listenPort, httpHandler h, httpLimits l, threadStarter s,
       neighbourReader n)
      : port(listenPort),
        handler(std::move(h)),
        limits(l),
        start(std::move(s)),
        readNeighbourTable(std::move(n)) {}

  using clock = std::chrono::steady_clock;

  struct connection {
    int fd = -1;
    bool active = false;  // a request is being read, answered or sent
    std::string device;   // deviceKey of the client
    // Accepted, or the previous answer sent: the request deadline runs
    // from here.
    clock::time_point since;
    bool cutOff = false;  // shut down by the watchdog
  };

  static MHD_Result onAccept(void* cls, const sockaddr* addr, socklen_t);
  static void onConnection(void* cls, MHD_Connection* c, void**,
                           MHD_ConnectionNotificationCode code);
  static void onCompleted(void* cls, MHD_Connection* c, void**,
                          MHD_RequestTerminationCode);
  static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url,
                              const char* method, const char* version,
                              const char* upload, size_t* uploadSize,
                              void** requestState);
  MHD_Result answer(MHD_Connection* c, const char* url);
  void closeIdleLocked();
  std::string clientDevice(const sockaddr* addr) const;
  std::optional<std::string> takeAcceptedDevice(const sockaddr* addr);
  void addLocked(MHD_Connection* c, std::string device);
  void removeLocked(MHD_Connection* c);
  std::optional<clock::time_point> cutOffLateLocked(clock::time_point now);
  void watch();
  void stopWatchdog();
  Error startServing(std::shared_ptr<impl> self);

  const long port;
  const httpHandler handler;
  const httpLimits limits;
  const threadStarter start;
  const neighbourReader readNeighbourTable;
  Event stopped;  // fired when shutdown begins; listenAndServe returns

  mutable std::mutex mu;
  std::condition_variable idle;  // signalled when a request ends
  // guarded by mu
  bool closing = false;
  MHD_Daemon* daemon = nullptr;
  int boundPort = 0;
  int activeRequests = 0;
  // Every open connection. An entry goes before its socket is closed, so a
  // socket found here is still the connection's own.
  std::unordered_map<MHD_Connection*, connection> conns;
  // Open connections by device, and how many a device may hold.
  std::unordered_map<std::string, unsigned> devices;
  unsigned deviceCap = 1;
  // The client socket address (endpointOf) and device of the connection
  // that onAccept let in last, for its start to count without reading the
  // neighbour table again.
  std::string acceptedEndpoint, acceptedDevice;
  // The watchdog, which closes connections past their deadline; it waits on
  // watchdogWake until the next deadline and ends once watchdogStop is set.
  std::thread watchdog;
  bool watchdogStop = false;
  std::condition_variable watchdogWake;
};

// The device of a client by the neighbour table as it is now, or by its
// address alone when the table cannot be read. One dump per accepted
// connection: on a LAN of dozens of devices it is a few KiB that the
// kernel hands over at once, and a cached copy would miss a device that has
// just joined.
std::string httpServer::impl::clientDevice(const sockaddr* addr) const {
  Result<std::vector<neighbour>> table = readNeighbourTable();
  if (!table.ok()) return deviceKey(addr, {});
  return deviceKey(addr, table.value());
}

// Runs on the server's accepting thread, as does the start of every
// connection (onConnection), so no other connection of the device can be
// counted between this check and that count.
MHD_Result httpServer::impl::onAccept(void* cls, const sockaddr* addr,
                                      socklen_t) {
  auto* self = static_cast<impl*>(cls);
  std::string device = self->clientDevice(addr);
  std::lock_guard<std::mutex> l(self->mu);
  auto it = self->devices.find(device);
  bool room = it == self->devices.end() || it->second < self->deviceCap;
  if (!room) return MHD_NO;
  self->acceptedEndpoint = endpointOf(addr);
  self->acceptedDevice = std::move(device);
  return MHD_YES;
}

// The device that onAccept found for the connection from addr, if it was
// the last one let in.
std::optional<std::string> httpServer::impl::takeAcceptedDevice(
    const sockaddr* addr) {
  std::lock_guard<std::mutex> l(mu);
  if (acceptedEndpoint.empty() || acceptedEndpoint != endpointOf(addr)) {
    return std::nullopt;
  }
  acceptedEndpoint.clear();
  return std::move(acceptedDevice);
}

void httpServer::impl::addLocked(MHD_Connection* c, std::string device) {
  const MHD_ConnectionInfo* fdInfo =
      MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  connection conn;
  conn.fd = fdInfo ? fdInfo->connect_fd : -1;
  conn.device = std::move(device);
  conn.since = clock::now();
  ++devices[conn.device];
  // Accepted just as the shutdown began: idle, so it goes at once.
  if (closing && conn.fd >= 0) ::shutdown(conn.fd, SHUT_RDWR);
  conns[c] = std::move(conn);
  watchdogWake.notify_all();
}

void httpServer::impl::removeLocked(MHD_Connection* c) {
  auto it = conns.find(c);
  if (it == conns.end()) return;
  if (it->second.active) --activeRequests;
  auto dev = devices.find(it->second.device);
  if (dev != devices.end() && --dev->second == 0) devices.erase(dev);
  conns.erase(it);
  idle.notify_all();
}

// Shuts down the connections past their deadline; returns the nearest
// deadline of the others, if any is open.
std::optional<httpServer::impl::clock::time_point>
httpServer::impl::cutOffLateLocked(clock::time_point now) {
  std::optional<clock::time_point> next;
  for (auto& [c, conn] : conns) {
    if (conn.cutOff || conn.fd < 0) continue;
    clock::time_point due = conn.since + limits.requestDeadline;
    if (due <= now) {
      ::shutdown(conn.fd, SHUT_RDWR);
      conn.cutOff = true;
    } else if (!next || due < *next) {
      next = due;
    }
  }
  return next;
}

// A new connection's deadline is never earlier than those already open, so
// the watchdog sleeps until the nearest one, or until a connection opens
// when none is.
void httpServer::impl::watch() {
  std::unique_lock<std::mutex> l(mu);
  while (!watchdogStop) {
    std::optional<clock::time_point> next = cutOffLateLocked(clock::now());
    if (next) {
      watchdogWake.wait_until(l, *next);
    } else {
      watchdogWake.wait(l);
    }
  }
}

void httpServer::impl::stopWatchdog() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(mu);
    watchdogStop = true;
    t = std::move(watchdog);
  }
  watchdogWake.notify_all();
  if (t.joinable()) t.join();
}

void httpServer::impl::onConnection(void* cls, MHD_Connection* c, void**,
                                    MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<impl*>(cls);
  if (code != MHD_CONNECTION_NOTIFY_STARTED) {
    std::lock_guard<std::mutex> l(self->mu);
    self->removeLocked(c);
    return;
  }
  const MHD_ConnectionInfo* addrInfo =
      MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  const sockaddr* addr = addrInfo ? addrInfo->client_addr : nullptr;
  std::optional<std::string> device = self->takeAcceptedDevice(addr);
  if (!device) device = self->clientDevice(addr);
  std::lock_guard<std::mutex> l(self->mu);
  self->addLocked(c, std::move(*device));
}

void httpServer::impl::onCompleted(void* cls, MHD_Connection* c, void**,
                                   MHD_RequestTerminationCode) {
  auto* self = static_cast<impl*>(cls);
  std::lock_guard<std::mutex> l(self->mu);
  auto it = self->conns.find(c);
  if (it == self->conns.end()) return;
  // The answer is sent (or the request failed): the next request on a
  // kept-alive connection has its own deadline.
  it->second.since = clock::now();
  if (!it->second.active) return;
  it->second.active = false;
  --self->activeRequests;
  if (self->closing && it->second.fd >= 0) ::shutdown(it->second.fd, SHUT_RDWR);
  self->idle.notify_all();
}

MHD_Result httpServer::impl::onRequest(void* cls, MHD_Connection* c,
                                       const char* url, const char*,
                                       const char*, const char*,
                                       size_t* uploadSize,
                                       void** requestState) {
  auto* self = static_cast<impl*>(cls);
  static char seen;
  if (*requestState == nullptr) {
    // The request's header is complete: it is in progress from now on.
    *requestState = &seen;
    std::lock_guard<std::mutex> l(self->mu);
    auto it = self->conns.find(c);
    if (it != self->conns.end() && !it->second.active) {
      it->second.active = true;
      ++self->activeRequests;
    }
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;  // a request body is read and dropped
    return MHD_YES;
  }
  try {
    return self->answer(c, url);
  } catch (...) {
    return MHD_NO;  // closes the connection
  }
}

MHD_Result httpServer::impl::answer(MHD_Connection* c, const char* url) {
  httpRequest req;
  req.path = url;
  if (const char* host =
          MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST)) {
    req.host = host;
  }
  httpResponse r = handler(req);
  MHD_Response* resp = makeResponse(r);
  if (resp == nullptr) return MHD_NO;
  for (const auto& [name, value] : r.headers) {
    MHD_add_response_header(resp, name.c_str(), value.c_str());
  }
  bool closingNow;
  {
    std::lock_guard<std::mutex> l(mu);
    closingNow = closing;
  }
  if (closingNow) MHD_add_response_header(resp, "Connection", "close");
  MHD_Result ret = MHD_queue_response(c, static_cast<unsigned>(r.status), resp);
  MHD_destroy_response(resp);
  return ret;
}

void httpServer::impl::closeIdleLocked() {
  for (const auto& [c, conn] : conns) {
    if (!conn.active && conn.fd >= 0) ::shutdown(conn.fd, SHUT_RDWR);
  }
}

unsigned connectionCap(const httpLimits& limits, unsigned long openFileLimit) {
  unsigned long left = openFileLimit > limits.reservedFds
                           ? (openFileLimit - limits.reservedFds) / 2
                           : 0;
  unsigned long cap = std::min<unsigned long>(limits.connections, left);
  return static_cast<unsigned>(std::max<unsigned long>(cap, 1));
}

httpServer::httpServer(long port, httpHandler handler, httpLimits limits,
                       threadStarter start, neighbourReader neighbours)
    : impl_(std::make_shared<impl>(port, std::move(handler), limits,
                                   std::move(start), std::move(neighbours))) {}

httpServer::~httpServer() { shutdown(std::chrono::steady_clock::now()); }

int httpServer::boundPort() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->boundPort;
}

// Binds, starts the watchdog and starts the server; nothing when the
// shutdown came first.
Error httpServer::impl::startServing(std::shared_ptr<impl> self) {
  std::lock_guard<std::mutex> l(mu);
  if (closing) return {};
  Result<uniqueFd> fd = listenAnyAddress(port);
  if (!fd.ok()) return fd.error();
  unsigned cap = connectionCap(limits, openFileLimit());
  deviceCap = perDeviceCap(limits, cap);
  Result<std::thread> w = start([self] { self->watch(); });
  if (!w.ok()) {
    return Error::wrap(
        "listen tcp :" + std::to_string(port) + ": start watchdog", w.error());
  }
  watchdog = std::move(w.value());
  daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
          MHD_USE_POLL | MHD_USE_ITC,
      0, &impl::onAccept, this, &impl::onRequest, this,
      MHD_OPTION_LISTEN_SOCKET, fd.value().get(),
      MHD_OPTION_CONNECTION_LIMIT, cap,
      MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(limits.idleTimeout.count()),
      MHD_OPTION_THREAD_STACK_SIZE, kConnectionStack,
      MHD_OPTION_NOTIFY_CONNECTION, &impl::onConnection, this,
      MHD_OPTION_NOTIFY_COMPLETED, &impl::onCompleted, this,
      MHD_OPTION_UNESCAPE_CALLBACK, &unescapePath, nullptr, MHD_OPTION_END);
  if (daemon == nullptr) {
    int err = errno ? errno : EINVAL;
    return listenError(port, "serve", err);
  }
  // The server owns the socket from here on; shutdown takes it back.
  boundPort = localPort(fd.value().release());
  return {};
}

Error httpServer::listenAndServe() {
  std::shared_ptr<impl> self = impl_;
  if (Error err = self->startServing(self)) {
    self->stopWatchdog();
    return err;
  }
  self->stopped.wait();
  return {};
}

void httpServer::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<impl> self = impl_;
  MHD_Daemon* d;
  {
    std::lock_guard<std::mutex> l(self->mu);
    if (self->closing) return;
    self->closing = true;
    d = self->daemon;
  }
  self->stopWatchdog();
  if (d == nullptr) {
    self->stopped.fire();
    return;
  }
  // Stop accepting, and refuse what the kernel would still queue. The socket
  // is ours again; it stays open until the server has stopped, and is closed
  // on every way out, also when no thread can be had to stop the server.
  auto listenFd = std::make_shared<uniqueFd>(MHD_quiesce_daemon(d));
  if (*listenFd) ::shutdown(listenFd->get(), SHUT_RDWR);
  self->stopped.fire();
  {
    std::unique_lock<std::mutex> l(self->mu);
    self->closeIdleLocked();
    self->idle.wait_until(l, deadline,
                          [&] { return self->activeRequests == 0; });
  }
  // Stopping joins every connection thread, and a request stuck in its
  // handler would hold that up; so it runs on a thread of its own, waited for
  // only until the deadline.
  auto stoppedAll = std::make_shared<Event>();
  Result<std::thread> stopper = self->start([self, d, listenFd, stoppedAll] {
    MHD_stop_daemon(d);
    listenFd->reset();
    stoppedAll->fire();
  });
  if (!stopper.ok()) {
    // The server is left to the process exit, quiesced: it accepts nothing.
    listenFd->reset();
    return;
  }
  stopper.value().detach();
  auto left = deadline - std::chrono::steady_clock::now();
  stoppedAll->waitFor(std::max(left, decltype(left)::zero()));
}

}  // namespace kelod
