#include "statuspage/routes.h"

#include <memory>

#include "core/paths.h"
#include "core/state.h"
#include "statuspage/assets.h"
#include "statuspage/host_check.h"
#include "statuspage/json.h"
#include "statuspage/log_view.h"
#include "statuspage/snapshot.h"

namespace kelod {
namespace {

httpResponse answer(std::string contentType, std::string body) {
  httpResponse r;
  r.headers = {{"Content-Type", std::move(contentType)}};
  r.body = std::move(body);
  return r;
}

httpResponse constant(std::string contentType, std::string_view body) {
  httpResponse r = answer(std::move(contentType), "");
  r.staticBody = body;
  return r;
}

httpResponse notFound() {
  httpResponse r = answer("text/plain; charset=utf-8", "404 page not found\n");
  r.status = 404;
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

httpResponse forbiddenHost() {
  httpResponse r =
      answer("text/plain; charset=utf-8", "403 forbidden: unknown host name\n");
  r.status = 403;
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace

httpResponse answerStatusRequest(
    const httpRequest& req, const statusSources& sources,
    const std::function<routerNames()>& ownNames) {
  // The router's own names are read only for a name that nothing else
  // accepts: file reads per request that the page's own never need.
  if (req.host && !hostAllowed(*req.host, routerNames{}) &&
      !hostAllowed(*req.host, ownNames())) {
    return forbiddenHost();
  }
  return routeStatusRequest(req.path, sources);
}

httpResponse routeStatusRequest(std::string_view path,
                                const statusSources& sources) {
  if (path == "/api") return answer("application/json", sources.api());
  if (path == "/api/log") {
    return answer("text/plain; charset=utf-8", sources.log());
  }
  if (path == "/kelo.png") return constant("image/png", kLogoPng);
  if (path == "/") return constant("text/html; charset=utf-8", kIndexHtml);
  return notFound();
}

statusSources daemonSources(const state& st) {
  // One view for every request, so that each reads only what was appended
  // since the one before.
  auto logs = std::make_shared<logView>(st.paths.runLog, kPluginLog);
  return {[&st] { return encodeJSON(snapshot(st)); },
          [logs] { return logs->body(); }};
}

}  // namespace kelod
