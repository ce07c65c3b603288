#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "statuspage/host_check.h"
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

// A request as the status port answers it: refused with 403 and a short
// text, whatever the path, when its Host header names neither an address
// nor a name of the LAN nor the router (hostAllowed, with ownNames read
// only when needed); else routeStatusRequest. A request without a Host
// header (HTTP/1.0) is answered. Any thread.
httpResponse answerStatusRequest(
    const httpRequest& req, const statusSources& sources,
    const std::function<routerNames()>& ownNames);

// The sources of the running daemon: st's snapshot, and the logs under st's
// package root. st must outlive every request.
statusSources daemonSources(const state& st);

}  // namespace kelod
