#include "cache/quote.h"

#include <gtest/gtest.h>

namespace kelod {
namespace {

TEST(GoQuote, EscapesLikeStrconvQuote) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"q\" \\", R"("\"q\" \\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},                          // not UTF-8
      {"\xe4\xb8", R"("\xe4\xb8")"},                  // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},  // 中文
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},  // é 😀
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // U+FFFD itself is printable
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\x85", R"("\u0085")"},              // a C1 control
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen, a format char
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf0\x9f\xbf\xbf", R"("\U0001ffff")"},  // unassigned
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelod
