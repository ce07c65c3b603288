// Request-path routing: routeStatusRequest answers the four exact paths and
// the 404 answer for every other path, and asks a source for a body only on
// its own route.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "statuspage/assets.h"
#include "statuspage/routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelod;
  using namespace kelod::fuzz;
  std::string_view path = asText(data, size);
  int apiCalls = 0, logCalls = 0;
  statusSources sources = {[&apiCalls] {
                             ++apiCalls;
                             return std::string("{}\n");
                           },
                           [&logCalls] {
                             ++logCalls;
                             return std::string("[kelod] x\n");
                           }};
  httpResponse r = routeStatusRequest(path, sources);
  std::string_view body =
      r.staticBody.data() != nullptr ? r.staticBody : std::string_view(r.body);
  FUZZ_CHECK(!r.headers.empty() && r.headers[0].first == "Content-Type");
  const std::string& type = r.headers[0].second;

  FUZZ_CHECK(apiCalls == (path == "/api" ? 1 : 0));
  FUZZ_CHECK(logCalls == (path == "/api/log" ? 1 : 0));
  if (path == "/api") {
    FUZZ_CHECK(r.status == 200 && type == "application/json" && body == "{}\n");
  } else if (path == "/api/log") {
    FUZZ_CHECK(r.status == 200 && type == "text/plain; charset=utf-8" &&
               body == "[kelod] x\n");
  } else if (path == "/kelo.png") {
    FUZZ_CHECK(r.status == 200 && type == "image/png" && body == kLogoPng);
  } else if (path == "/") {
    FUZZ_CHECK(r.status == 200 && type == "text/html; charset=utf-8" &&
               body == kIndexHtml);
  } else {
    FUZZ_CHECK(r.status == 404 && type == "text/plain; charset=utf-8" &&
               body == "404 page not found\n");
    FUZZ_CHECK(r.headers.size() == 2 &&
               r.headers[1].first == "X-Content-Type-Options" &&
               r.headers[1].second == "nosniff");
  }
  return 0;
}
