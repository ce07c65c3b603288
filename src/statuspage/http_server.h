#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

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

// Answers one request, given its decoded path without the query. The method
// is not passed: every method gets the same answer (HEAD without the body).
// Runs on the connection's own thread, possibly in many requests at once.
using httpHandler = std::function<httpResponse(const std::string& path)>;

// A plain HTTP server on every local address (IPv6 and IPv4 where the
// system has both) with one thread per connection and no time limits, so a
// slow or idle client holds up nothing but its own thread.
class httpServer {
 public:
  httpServer(long port, httpHandler handler);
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
