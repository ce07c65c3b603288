/*
 * Compares the string escaper and the object encoder with exact expected bytes. The escaper runs
 * through a table of inputs, and each result is also parsed by nlohmann::json, with exceptions
 * turned off so that bad output shows up as a discarded value. The encoder gets one mixed object
 * and an empty one.
 */
#include "statuspage/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelod {
namespace {

TEST(JSONString, EscapesLikeTheHTMLSafeEncoder) {
  const struct {
    // A std::string with an explicit length lets an input contain a NUL byte.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text 1.2.3", R"("plain text 1.2.3")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"l1\nl2\r\tx", R"("l1\nl2\r\tx")"},
      {std::string("\0\x01\x08\x0c\x1f\x7f", 6),
       "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"\u2027\u2028\u2029\u202a", "\"\u2027\\u2028\\u2029\u202a\""},
      {"运行中 é 😀", "\"运行中 é 😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays raw
      // Invalid UTF-8: each offending byte becomes one \ufffd.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                      // truncated at the end
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},          // truncated inside
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
      {"\x80x", R"("\ufffdx")"},  // lone continuation
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    // appendJSONString only appends, so every case starts with an empty out.
    appendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
    // Whatever the input, the output is valid JSON.
    EXPECT_FALSE(nlohmann::json::parse(out, nullptr, false).is_discarded())
        << out;
  }
}

TEST(EncodeJSON, CompactSortedWithOneLineFeed) {
  // Keys are listed out of order on purpose: Z (0x5A) must come out before arch (0x61).
  statusSnapshot object = {
      {"starting", true},     {"arch", std::string("x86_64")},
      {"kelod_pid", 1234LL},  {"neg", -5LL},
      {"bound", false},       {"msg", std::string("<ok>")},
      {"Z", std::string("")},
  };
  EXPECT_EQ(encodeJSON(object),
            R"({"Z":"","arch":"x86_64","bound":false,"kelod_pid":1234,)"
            R"("msg":"\u003cok\u003e","neg":-5,"starting":true})"
            "\n");
  EXPECT_EQ(encodeJSON({}), "{}\n");
}

}  // namespace
}  // namespace kelod
