#pragma once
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
  // Connections in all. A household opens the page on a few devices at once,
  // and a browser holds at most six connections to one host; 32 is four
  // browsers at their maximum. Each costs up to about 80 KiB of memory
  // (the request buffer, the used part of the stack, socket buffers), so
  // the cap holds the page to about 2.5 MiB even when flooded, on routers
  // with 64 MiB of memory or less; and 32 stacks of 512 KiB reserve 16 MiB
  // of the 2 GiB address space of a 32-bit process. Further connections
  // are closed at once.
  unsigned connections = 32;
  // Connections from one client address: a browser's six, and as many again
  // for connections still being closed (a client that polls without
  // keep-alive opens its next connection before the server's thread for the
  // last one has ended, and those count until it has: with 8, six such
  // clients on one address were refused now and then), so that one device
  // cannot take the whole page from the others. Further connections from it
  // are closed at once.
  unsigned perAddress = 16;
  // A connection on which nothing arrives or leaves for this long is
  // closed: a request that never finishes, or a kept-alive connection of a
  // page that was closed. The page polls once a second, so its own
  // connections never sit idle this long.
  std::chrono::seconds idleTimeout{10};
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

// A plain HTTP server on every local address (IPv6 and IPv4 where the
// system has both) with one thread per connection, within the limits; a
// slow or idle client holds up nothing but its own thread.
class httpServer {
 public:
  // start starts the thread that stops the server at shutdown; tests pass
  // one that fails.
  httpServer(long port, httpHandler handler, httpLimits limits = {},
             threadStarter start = startThread);
  // Shuts down at once if shutdown() was not called.
  ~httpServer();
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  // Listens and serves until shutdown(). Returns a null Error when serving
  // ended by shutdown (also when shutdown came first), or the platform's
  // error when listening failed. Call once, on the listener thread.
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
