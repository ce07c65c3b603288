// The info query over real HTTPS against the stand-in vendor service.
#include <gtest/gtest.h>

#include "cache/info.h"
#include "tests/support/vendor_fixture.h"

namespace kelod {
namespace {

using nlohmann::json;

class InfoQuerySandbox : public VendorSandboxTest {};

TEST_F(InfoQuerySandbox, AnswersParsedWhateverTheStatus) {
  // The stalled case ends only through the stall limit, which would take 60 seconds at its
  // default. The value is process-wide and is read as each request is configured.
  setStallTimeForTesting(std::chrono::seconds(2));
  // With its newline this is 38 bytes, so the cut value of 40 in the last two cases lies past the
  // end of the first line.
  const std::string line = "https://dl.kelo.example/pkg/p.tgz,abc\n";
  const struct {
    const char* name;
    json answer;
    const char* wantMD5;  // null: an error is expected
    const char* wantErr;
  } cases[] = {
      {"200", {{"body", line}}, "abc", nullptr},
      {"404 with a valid line",
       {{"status", 404}, {"body", line}},
       "abc",
       nullptr},
      {"500 with a valid line",
       {{"status", 500}, {"body", line}},
       "abc",
       nullptr},
      {"404 page",
       {{"status", 404}, {"body", "404 page not found\n"}},
       nullptr,
       "invalid plugin info: \"404 page not found\""},
      {"empty body", {{"body", ""}}, nullptr, "invalid plugin info: \"\""},
      {"CR before further lines",
       {{"body", "https://dl.kelo.example/pkg/p.tgz,m\r\nmore\r\n"}},
       "m\r",
       nullptr},
      {"over 64 KiB",
       {{"body", line + std::string(200000, 'x')}},
       "abc",
       nullptr},
      // A failure while the body is read ends the reading; what came is used.
      {"cut short",
       {{"body", line + "tail"}, {"fault", "truncate"}, {"cut", 40}},
       "abc",
       nullptr},
      {"stalled",
       {{"body", line + "tail"}, {"fault", "stall"}, {"cut", 40}},
       "abc",
       nullptr},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that the count at the end of the loop covers this query alone.
    service_->clearRequests();
    service_->setControl({{"info", {{"default", c.answer}}}});
    Result<pluginInfo> info = queryPluginInfo("x86_64");
    // In the case over 64 KiB the body is 200038 bytes. The body handler keeps 65536 of them and
    // then returns an error, but the reply has already come, so the kept part is parsed.
    if (c.wantMD5) {
      ASSERT_TRUE(info.ok()) << c.name << ": " << info.error().message();
      EXPECT_EQ(info.value().URL, "https://dl.kelo.example/pkg/p.tgz")
          << c.name;
      EXPECT_EQ(info.value().MD5, c.wantMD5) << c.name;
    } else {
      ASSERT_FALSE(info.ok()) << c.name;
      EXPECT_EQ(info.error().message(), c.wantErr) << c.name;
    }
    // Error statuses and broken bodies do not make the query try again.
    EXPECT_EQ(service_->requests().size(), 1u) << c.name;
  }
}

TEST_F(InfoQuerySandbox, SendsOneGetWithTheTypeAndAcceptHeader) {
  // The two answers differ, so reading "aarch" below shows that the entry for the requested type
  // was served and not the default.
  service_->setControl(
      {{"info",
        {{"openwrt-aarch64", {{"body", "https://a/p,aarch\n"}}},
         {"default", {{"body", "https://d/p,other\n"}}}}}});
  Result<pluginInfo> info = queryPluginInfo("aarch64");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info.value().MD5, "aarch");

  std::vector<json> reqs = service_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["path"], "/api/plugin");
  EXPECT_EQ(reqs[0]["query"], "type=openwrt-aarch64");
  // libcurl adds an Accept header of its own unless the request supplies one. Collecting all the
  // values makes a second header fail the comparison too.
  std::vector<std::string> accept;
  for (const auto& h : reqs[0]["headers"]) {
    if (h[0].get<std::string>() == "Accept") accept.push_back(h[1]);
  }
  EXPECT_EQ(accept, std::vector<std::string>{"text/plain"});
}

TEST_F(InfoQuerySandbox, UnsupportedArchSendsNothing) {
  // A valid answer is ready, so a query that did go out would succeed and break the check below.
  service_->setControl({{"info", {{"default", {{"body", "u,m\n"}}}}}});
  for (const char* arch : {"i686", ""}) {
    Result<pluginInfo> info = queryPluginInfo(arch);
    ASSERT_FALSE(info.ok()) << arch;
    EXPECT_EQ(info.error().message(), std::string("unsupported arch: ") + arch);
  }
  EXPECT_EQ(service_->requests().size(), 0u);
}

TEST_F(InfoQuerySandbox, NoReplyGivesTheClientsError) {
  service_->setControl({{"info", {{"default", {{"fault", "drop"}}}}}});
  Result<pluginInfo> info = queryPluginInfo("x86_64");
  ASSERT_FALSE(info.ok());
  // Without a reply the query returns libcurl's text. Parsing the empty body instead would give
  // "invalid plugin info".
  EXPECT_EQ(info.error().message(), "Empty reply from server");
}

}  // namespace
}  // namespace kelod
