#pragma once
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "statuspage/neighbours.h"

namespace kelod {

// One answer of the HTTP server.
struct httpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Constant bytes that outlive the server, sent instead of body when
  // staticBody.data() is not null.
  std::string_view staticBody;
};

// What a handler is told of one request.
struct httpRequest {
  std::string path;  // decoded, without the query
  // The Host header as sent; nullopt when the request has none (HTTP/1.0).
  std::optional<std::string> host;
};

// Answers one request. The method is not passed: every method gets the same
// answer (HEAD without the body). Runs on the connection's own thread,
// possibly in many requests at once.
using httpHandler = std::function<httpResponse(const httpRequest& req)>;

// What the clients of the server may take of the daemon. Every connection
// costs a thread (its stack reserved, a few pages of it used), a socket with
// its kernel buffers and a buffer of the server's own for the request; and
// every descriptor a connection holds is one that supervision cannot have.
// Without bounds, a LAN client that opens a thousand connections takes the
// last descriptor, and the next process lookup cannot make its pipe.
struct httpLimits {
  // Connections in all. A browser holds at most six connections to one host,
  // and the page keeps two of them busy while it polls. Each connection costs
  // up to about 80 KiB of memory (the request buffer, the used part of the
  // stack, socket buffers), so 40 hold the page to about 3.2 MiB even when
  // flooded, on routers with 64 MiB of memory or less; and 40 stacks of
  // 512 KiB reserve 20 MiB of the 2 GiB address space of a 32-bit process.
  // A device of the LAN counts once whatever its addresses (see perDevice);
  // it holds 16 at most, and 24 stay for everyone else. One the router
  // cannot see on its links (a client routed from elsewhere) may count
  // twice, for its IPv4 address and its IPv6 /64, and then holds 32, while
  // 8 still stay for the others. Further connections are closed at once.
  unsigned connections = 40;
  // Connections from one device: a browser's six, and as many again for
  // connections still being closed (a client that polls without keep-alive
  // opens its next connection before the server's thread for the last one
  // has ended, and those count until it has). What a device is, see
  // deviceKey: on the LAN, one link-layer address, however many IPv4 and
  // IPv6 addresses it uses. Further connections from the device are closed
  // at once. Under a low open-file limit the share shrinks with the
  // connection cap, so that a device counted twice still leaves room.
  unsigned perDevice = 16;
  // A connection on which nothing arrives or leaves for this long is
  // closed: a kept-alive connection of a page that was closed, or a client
  // that went away. The page polls once a second, so its own connections
  // never sit idle this long.
  std::chrono::seconds idleTimeout{10};
  // The time a connection has for one whole request: from its acceptance,
  // or from the end of its previous answer when kept alive, to the end of
  // sending this answer. Past it the connection is closed, however busy:
  // a client that sends a byte every few seconds never trips the idle
  // time-out and would otherwise hold its connection for ever. The largest
  // answers, the page and the log view, are about 40 KiB each; a Wi-Fi
  // client at the edge of its range that gets 20 kbit/s still has them in
  // about 16 s, and a busy router's /api lookups take a second or two, so
  // 30 s leaves room for both; while a device that holds its whole share
  // with such requests has to open them again every 30 s.
  std::chrono::seconds requestDeadline{30};
  // Descriptors left to supervision whatever the clients do: the process
  // lookups' pipes, the launch's unpacking and log, downloads and the files
  // that requests read. When the open-file limit is low, the connection cap
  // shrinks so that these stay free.
  unsigned reservedFds = 64;
};

// The connection cap under an open-file limit: limits.connections, but no
// more than half of what the reserve leaves (a connection may hold its
// socket and a file that its handler reads); at least 1. Pure.
unsigned connectionCap(const httpLimits& limits, unsigned long openFileLimit);

// The device that a client address counts for. The devices of a home LAN
// all take their IPv6 addresses from the router's one LAN /64 (several each:
// a stable one and temporary ones), so neither an address nor a prefix tells
// one device from another there; the link-layer address does. So a client
// whose address (an IPv4-mapped IPv6 address as its IPv4 address) is in
// neighbours is its link-layer address, "mac:02:4b:45:4c:4f:0a", the same
// over IPv4 and IPv6. A client that is not (the loopback, a client routed
// from elsewhere, or the table could not be read) has only its address to
// go by: an IPv4 address is itself, "ip4:192.168.1.23", and an IPv6
// address its /64, "ip6:2001:db8:1:2::/64", since a device elsewhere also
// takes several addresses of its prefix. Any other family, or none, is "".
// Pure.
std::string deviceKey(const sockaddr* addr,
                      const std::vector<neighbour>& neighbours);

// Reads the kernel's neighbour table: readNeighbours, or a fixed table in
// tests. Called on the server's accepting thread.
using neighbourReader = std::function<Result<std::vector<neighbour>>()>;

// A plain HTTP server on every local address (IPv6 and IPv4 where the
// system has both) with one thread per connection, within the limits; a
// slow or idle client holds up nothing but its own thread, and only until
// the request deadline.
class httpServer {
 public:
  // start starts the server's watchdog, which closes connections past their
  // deadline, and the thread that stops the server at shutdown; tests pass
  // one that fails. neighbours tells the devices of clients apart (see
  // deviceKey) at each accepted connection.
  httpServer(long port, httpHandler handler, httpLimits limits = {},
             threadStarter start = startThread,
             neighbourReader neighbours = readNeighbours);
  // Shuts down at once if shutdown() was not called.
  ~httpServer();
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  // Listens and serves until shutdown(). Returns a null Error when serving
  // ended by shutdown (also when shutdown came first), or the platform's
  // error when listening failed or the watchdog could not be started. Call
  // once, on the listener thread.
  Error listenAndServe();

  // Stops accepting at once (new connections are refused), closes idle
  // connections and waits until the requests in progress have finished or
  // the deadline has passed; then stops the server. Never waits past the
  // deadline: a request still running then is left to the process exit.
  // Any thread; later calls do nothing.
  void shutdown(std::chrono::steady_clock::time_point deadline);

  // The port listened on once listenAndServe has bound it, else 0.
  int boundPort() const;

 private:
  struct impl;
  std::shared_ptr<impl> impl_;
};

}  // namespace kelod
