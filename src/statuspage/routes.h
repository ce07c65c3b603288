#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "statuspage/http_server.h"

namespace kelod {

class state;

// The bodies behind the two dynamic routes.
struct statusSources {
  std::function<std::string()> api;  // the JSON status snapshot
  std::function<std::string()> log;  // the log view
};

// The status port's routes, by exact path: "/api", "/api/log", "/kelo.png"
// and "/"; every other path (also one not in clean form, such as "//api" or
// "/./api") gets the 404 answer. Any thread.
httpResponse routeStatusRequest(std::string_view path,
                                const statusSources& sources);

// The sources of the running daemon: st's snapshot, and the logs under st's
// package root. st must outlive every request.
statusSources daemonSources(const state& st);

}  // namespace kelod
