#include "cache/info.h"

#include <gtest/gtest.h>

#include "core/build_config.h"

namespace kelod {
namespace {

TEST(ArchType, ProbesInOrder) {
  const struct {
    const char* arch;
    const char* type;
  } cases[] = {
      {"aarch64", "openwrt-aarch64"},  // before the "arm" probe
      {"armv7l", "openwrt-arm"},
      {"armv8l", "openwrt-arm"},
      {"mips", "openwrt-mipsel"},
      {"mips64", "openwrt-mipsel"},  // only "mipseb" is big-endian
      {"mipsel", "openwrt-mipsel"},
      {"mipseb", "openwrt-mipseb"},
      {"x86_64", "openwrt-x86_64"},
      {"x64", "openwrt-x86_64"},
      {"my-arm-x86_64", "openwrt-arm"},  // the first probe in order wins
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archType(c.arch).value_or("?"), c.type) << c.arch;
  }
  for (const char* arch : {"i686", "", "ARMv7", "ppc"}) {
    EXPECT_FALSE(archType(arch)) << arch;
  }
}

TEST(DownloadURL, BaseURLAndTypeOrRefusal) {
  Result<std::string> url = downloadURL("armv7l");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url.value(), KELOD_INFO_URL_VALUE "/plugin?type=openwrt-arm");

  const struct {
    const char* arch;
    const char* err;
  } refused[] = {
      {"i686", "unsupported arch: i686"},
      {"", "unsupported arch: "},
  };
  for (const auto& c : refused) {
    Result<std::string> r = downloadURL(c.arch);
    ASSERT_FALSE(r.ok()) << c.arch;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

constexpr char kMD5[] = "0123456789abcdef0123456789abcdef";

TEST(ParsePluginInfo, AcceptsFirstLineWithTwoFields) {
  const struct {
    const char* body;
    const char* url;
    const char* md5;
  } cases[] = {
      {"https://dl/p.tgz,0123456789abcdef0123456789abcdef", "https://dl/p.tgz",
       kMD5},
      {"https://dl/p.tgz,0123456789abcdef0123456789abcdef\n",
       "https://dl/p.tgz", kMD5},
      {"\n\n  \t https://dl/p.tgz,0123456789abcdef0123456789abcdef \n",
       "https://dl/p.tgz", kMD5},
      // A third field is dropped.
      {"u,m,extra", "u", "m"},
      // Fields are not trimmed: a space after the comma stays.
      {"u, m", "u", " m"},
      // A CR before further lines stays in the field; a single line loses its
      // CR LF to the trimming of the whole body.
      {"u,m\r\nnext line\r\n", "u", "m\r"},
      {"u,m\r\n", "u", "m"},
      {"u,\r\nm", "u", "\r"},
      {"u\xc2\xa0,m\xe3\x80\x80", "u\xc2\xa0", "m"},  // Unicode blanks
  };
  for (const auto& c : cases) {
    Result<pluginInfo> r = parsePluginInfo(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
    EXPECT_EQ(r.value().URL, c.url) << c.body;
    EXPECT_EQ(r.value().MD5, c.md5) << c.body;
  }
}

TEST(ParsePluginInfo, RefusesWithTheFirstLineQuoted) {
  const struct {
    const char* body;
    const char* err;
  } cases[] = {
      {"", "invalid plugin info: \"\""},
      {" \r\n\t", "invalid plugin info: \"\""},
      {"just-a-url", "invalid plugin info: \"just-a-url\""},
      {",m", "invalid plugin info: \",m\""},
      {"u,", "invalid plugin info: \"u,\""},
      {",m\r\nu,m", "invalid plugin info: \",m\\r\""},
      {"404 page not found\n", "invalid plugin info: \"404 page not found\""},
      {"\"a\\b\"\tc\nu,m", "invalid plugin info: \"\\\"a\\\\b\\\"\\tc\""},
  };
  for (const auto& c : cases) {
    Result<pluginInfo> r = parsePluginInfo(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

// An answer's line is quoted up to its first 200 bytes, never half a
// character, and says how much is left out: a 64 KiB line of garbage must
// not go whole into the run log at every retry.
TEST(ParsePluginInfo, QuotesALongLineInPart) {
  const std::string a200(200, 'a'), a199(199, 'a');
  const struct {
    std::string body;
    std::string err;
  } cases[] = {
      {a200, "invalid plugin info: \"" + a200 + "\""},
      {a200 + "b", "invalid plugin info: \"" + a200 + "\"… (1 more bytes)"},
      // "é" (two bytes) across the cap stays whole, after the quote.
      {a199 + "\xc3\xa9zz", "invalid plugin info: \"" + a199 + "\"… (4 more bytes)"},
      {a200 + "\nu,m", "invalid plugin info: \"" + a200 + "\""},
      {std::string(64 * 1024, '\x01'),
       "invalid plugin info: \"" + [] {
         std::string q;
         for (int i = 0; i < 200; ++i) q += "\\x01";
         return q;
       }() + "\"… (65336 more bytes)"},
  };
  for (const auto& c : cases) {
    Result<pluginInfo> r = parsePluginInfo(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

}  // namespace
}  // namespace kelod
