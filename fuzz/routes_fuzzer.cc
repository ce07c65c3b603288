// Request-path routing, checked by what a client sees whatever the path:
// - exactly four paths are served ("/api", "/api/log", "/kelo.png", "/");
//   every other path gets one and the same 404 answer;
// - a served path stops being served when anything is added to it or taken
//   from it (matching is exact, not by prefix);
// - a dynamic route asks its own source once, per request, and answers what
//   that call returned; the constant routes answer a PNG image and an HTML
//   page, recognised by their content.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "statuspage/assets.h"
#include "statuspage/routes.h"

namespace kelod::fuzz {
namespace {

enum class kind { api, log, logo, page };

struct servedPath {
  std::string_view path;
  kind k;
};

constexpr servedPath kServed[] = {
    {"/api", kind::api},
    {"/api/log", kind::log},
    {"/kelo.png", kind::logo},
    {"/", kind::page},
};

const servedPath* servedAs(std::string_view path) {
  for (const servedPath& s : kServed) {
    if (s.path == path) return &s;
  }
  return nullptr;
}

// What one request did: its answer, and the calls it made to each source.
struct outcome {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int apiCalls = 0, logCalls = 0;
  std::string apiBody, logBody;  // what the calls of this request returned
};

outcome route(std::string_view path) {
  // Every call answers a body of its own, so a cached or swapped body shows.
  static unsigned serial = 0;
  outcome o;
  statusSources sources = {
      [&o] {
        ++o.apiCalls;
        o.apiBody = "{\"call\":" + std::to_string(++serial) + "}\n";
        return o.apiBody;
      },
      [&o] {
        ++o.logCalls;
        o.logBody = "[kelod] call " + std::to_string(++serial) + "\n";
        return o.logBody;
      }};
  httpResponse r = routeStatusRequest(path, sources);
  o.status = r.status;
  o.headers = r.headers;
  o.body = r.staticBody.data() != nullptr ? std::string(r.staticBody) : r.body;
  return o;
}

std::string contentType(const outcome& o) {
  std::string type;
  int n = 0;
  for (const auto& [name, value] : o.headers) {
    if (name == "Content-Type") {
      type = value;
      ++n;
    }
  }
  FUZZ_CHECK(n == 1);
  return type;
}

bool same(const outcome& a, const outcome& b) {
  return a.status == b.status && a.headers == b.headers && a.body == b.body;
}

// The answer every unserved path gets: that of a path no route can match
// (no route holds a byte above 0x7F).
const outcome& notFound() {
  static const outcome o = route("/\xff");
  return o;
}

void checkServed(const servedPath& s, const outcome& o) {
  FUZZ_CHECK(o.status == 200);
  std::string type = contentType(o);
  FUZZ_CHECK(o.apiCalls == (s.k == kind::api ? 1 : 0));
  FUZZ_CHECK(o.logCalls == (s.k == kind::log ? 1 : 0));
  switch (s.k) {
    case kind::api:
      FUZZ_CHECK(type == "application/json" && o.body == o.apiBody);
      break;
    case kind::log:
      FUZZ_CHECK(type == "text/plain; charset=utf-8" && o.body == o.logBody);
      break;
    case kind::logo:
      FUZZ_CHECK(type == "image/png" && o.body == kLogoPng);
      FUZZ_CHECK(o.body.starts_with("\x89PNG\r\n\x1a\n"));
      break;
    case kind::page:
      FUZZ_CHECK(type == "text/html; charset=utf-8" && o.body == kIndexHtml);
      FUZZ_CHECK(o.body.starts_with("<!DOCTYPE html>"));
      FUZZ_CHECK(isValidUTF8(o.body));
      break;
  }
}

void checkPath(std::string_view path) {
  outcome o = route(path);
  if (const servedPath* s = servedAs(path)) {
    checkServed(*s, o);
    return;
  }
  FUZZ_CHECK(same(o, notFound()));
  FUZZ_CHECK(o.apiCalls == 0 && o.logCalls == 0);
}

}  // namespace
}  // namespace kelod::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelod::fuzz;
  const outcome& nf = notFound();
  FUZZ_CHECK(nf.status == 404 && nf.body == "404 page not found\n" &&
             contentType(nf) == "text/plain; charset=utf-8");
  std::string_view input = asText(data, size);
  checkPath(input);
  // Each served path with the input added after it, before it, or in place
  // of its last byte: served only when that spells a served path again.
  for (const servedPath& s : kServed) {
    std::string p(s.path);
    checkPath(p + std::string(input));
    checkPath(std::string(input) + p);
    checkPath(p.substr(0, p.size() - 1) + std::string(input));
  }
  return 0;
}
