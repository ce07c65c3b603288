/*
 * Drives the status port's routing with made-up paths and Host values, without a socket or a
 * running daemon. The two dynamic bodies are lambdas returning fixed text, so an answer can be
 * compared byte for byte. One test calls the path router directly; the next goes through the host
 * check in front of it and counts how often the router's own names are asked for. The last reads
 * the header bytes of the embedded logo.
 */
#include "statuspage/routes.h"

#include <gtest/gtest.h>

#include "statuspage/assets.h"

namespace kelod {
namespace {

using headerList = std::vector<std::pair<std::string, std::string>>;

// An answer carries its text in staticBody or in body. The choice rests on a non-null data
// pointer, not on length, so a static body of zero bytes would still count as static.
std::string bodyOf(const httpResponse& r) {
  return r.staticBody.data() ? std::string(r.staticBody) : r.body;
}

TEST(Routes, ExactPathsAndTheNotFoundAnswer) {
  statusSources sources = {[] { return std::string("{\"api\":1}\n"); },
                           [] { return std::string("[kelod] x\n"); }};
  // Compared as a list, so order counts: Content-Type is set first and nosniff is appended after
  // it.
  const headerList kNotFound = {{"Content-Type", "text/plain; charset=utf-8"},
                                {"X-Content-Type-Options", "nosniff"}};
  const struct {
    const char* path;
    int status;
    const char* contentType;
    // Holds the PNG with its zero bytes, at which a comparison of C strings would stop.
    std::string body;
  } cases[] = {
      {"/api", 200, "application/json", "{\"api\":1}\n"},
      {"/api/log", 200, "text/plain; charset=utf-8", "[kelod] x\n"},
      {"/kelo.png", 200, "image/png", std::string(kLogoPng)},
      {"/", 200, "text/html; charset=utf-8", std::string(kIndexHtml)},
      {"/index.html", 404, nullptr, ""},
      {"/api/", 404, nullptr, ""},
      {"/API", 404, nullptr, ""},
      {"/KELO.PNG", 404, nullptr, ""},
      {"/api/log/", 404, nullptr, ""},
      {"//api", 404, nullptr, ""},
      {"/./api", 404, nullptr, ""},
      {"/x/../api", 404, nullptr, ""},
      {"//", 404, nullptr, ""},
      {"", 404, nullptr, ""},
      {"*", 404, nullptr, ""},
  };
  for (const auto& c : cases) {
    httpResponse r = routeStatusRequest(c.path, sources);
    EXPECT_EQ(r.status, c.status) << c.path;
    // The 404 rows leave contentType null, and a std::string must not be built from null, so they
    // have to leave the loop before the header comparison below.
    if (c.status == 404) {
      EXPECT_EQ(r.headers, kNotFound) << c.path;
      EXPECT_EQ(bodyOf(r), "404 page not found\n") << c.path;
      continue;
    }
    EXPECT_EQ(r.headers, (headerList{{"Content-Type", c.contentType}}))
        << c.path;
    EXPECT_EQ(bodyOf(r), c.body) << c.path;
  }
}

// A request whose Host names another site is refused on every path; one
// without a Host header (HTTP/1.0) is answered.
TEST(Routes, RefusesForeignHostNamesOnEveryPath) {
  statusSources sources = {[] { return std::string("{\"api\":1}\n"); },
                           [] { return std::string("[kelod] x\n"); }};
  int hostnameReads = 0;
  auto hostname = [&hostnameReads] {
    ++hostnameReads;
    // Accepts gw.example.net as the full name and printer.home through the "home" entry.
    return routerNames{"gw.example.net", {"home"}};
  };
  const headerList kForbidden = {{"Content-Type", "text/plain; charset=utf-8"},
                                 {"X-Content-Type-Options", "nosniff"}};
  // "/nope" shows that the host check comes before routing: a foreign name gets 403 there, an
  // accepted one 404.
  for (const char* path : {"/api", "/api/log", "/", "/kelo.png", "/nope"}) {
    SCOPED_TRACE(path);
    httpResponse r =
        answerStatusRequest({path, "evil.example:7615"}, sources, hostname);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.headers, kForbidden);
    EXPECT_EQ(r.body, "403 forbidden: unknown host name\n");
    EXPECT_EQ(answerStatusRequest({path, std::nullopt}, sources, hostname)
                  .status,
              std::string(path) == "/nope" ? 404 : 200);
    for (const char* own : {"gw.example.net", "printer.home:7615"}) {
      EXPECT_EQ(answerStatusRequest({path, own}, sources, hostname).status,
                std::string(path) == "/nope" ? 404 : 200)
          << own;
    }
  }
  EXPECT_EQ(bodyOf(answerStatusRequest({"/api", "192.168.1.1:7615"}, sources,
                                       hostname)),
            "{\"api\":1}\n");
  // The router's name is read only for names nothing else accepts.
  hostnameReads = 0;
  (void)answerStatusRequest({"/api", "router.lan"}, sources, hostname);
  // Still zero because router.lan passes the first hostAllowed call, made with empty routerNames,
  // and && then never calls the lambda.
  EXPECT_EQ(hostnameReads, 0);
}

TEST(Assets, LogoIsA65PixelRGBAPNG) {
  const std::string_view png = kLogoPng;
  // The 8-byte signature and the IHDR chunk (4 length, 4 type, 13 data, 4 checksum) make 33 bytes.
  // A shorter image stops the test here, before substr could throw on a start past the end.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // The chunk's type follows the signature and a 4-byte length, 8 + 4 = 12. Its data starts at 16,
  // where the big-endian 00 00 00 41 is 65.
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Width, height, bit depth 8, colour type 6 (RGBA), no interlace.
  EXPECT_EQ(png.substr(16, 13),
            std::string_view("\0\0\0\x41\0\0\0\x41\x08\x06\0\0\0", 13));
}

}  // namespace
}  // namespace kelod
