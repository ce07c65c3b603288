// The info service's answer: parsePluginInfo on the body, and goQuote, which
// quotes the answer's first line into the error message.
#include <cstdint>
#include <optional>
#include <string>

#include "cache/info.h"
#include "cache/quote.h"
#include "core/strings.h"
#include "fuzz/fuzz_util.h"

namespace kelod::fuzz {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case hex is not what the quoting writes
}

// Reads `digits` lower-case hex digits from the front of s.
std::optional<uint32_t> readHex(std::string_view& s, size_t digits) {
  if (s.size() < digits) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    int d = hexValue(s[i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  s.remove_prefix(digits);
  return v;
}

// Undoes the quoting, checking that only what needs it was escaped: the
// bytes between the quotes, or nullopt for a text the quoting can't write.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  static constexpr std::string_view kLetters = "abfnrtv";
  static constexpr std::string_view kNamed = "\a\b\f\n\r\t\v";
  while (!q.empty()) {
    char c = q.front();
    q.remove_prefix(1);
    if (c == '"') return std::nullopt;
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::nullopt;  // raw control
    if (c != '\\') {
      out += c;
      continue;
    }
    if (q.empty()) return std::nullopt;
    char e = q.front();
    q.remove_prefix(1);
    if (e == '"' || e == '\\') {
      out += e;
    } else if (size_t i = kLetters.find(e); i != std::string_view::npos) {
      out += kNamed[i];
    } else if (e == 'x') {
      auto v = readHex(q, 2);
      // A printable ASCII character is never escaped.
      if (!v || (*v >= 0x20 && *v < 0x7F)) return std::nullopt;
      out += static_cast<char>(*v);
    } else if (e == 'u' || e == 'U') {
      auto v = readHex(q, e == 'u' ? 4 : 8);
      if (!v || *v < 0x80 || (e == 'U' && *v < 0x10000) || *v > 0x10FFFF ||
          (*v >= 0xD800 && *v <= 0xDFFF)) {
        return std::nullopt;
      }
      appendUTF8(out, *v);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void checkQuote(std::string_view s) {
  std::string q = goQuote(s);
  FUZZ_CHECK(isValidUTF8(q));
  std::optional<std::string> back = unquote(q);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == s);
}

// The answer is accepted iff the first line of the trimmed body has two
// non-empty comma-separated fields; those are URL and MD5, untrimmed.
void checkParse(std::string_view body) {
  std::string_view t = trimSpace(body);
  checkTrimmed(body, t);
  std::string_view line = t.substr(0, t.find('\n'));
  size_t comma = line.find(',');
  std::string_view first = line.substr(0, comma);
  std::string_view second;
  if (comma != std::string_view::npos) {
    second = line.substr(comma + 1);
    second = second.substr(0, second.find(','));
  }
  bool valid =
      comma != std::string_view::npos && !first.empty() && !second.empty();

  Result<pluginInfo> r = parsePluginInfo(body);
  FUZZ_CHECK(r.ok() == valid);
  if (valid) {
    FUZZ_CHECK(r.value().URL == first);
    FUZZ_CHECK(r.value().MD5 == second);
    return;
  }
  // The message quotes the line whole, or its start of at most 200 bytes,
  // cut only at a character's border, followed by how many bytes are left
  // out: "… (N more bytes)". A quote ends in '"', that count in ')'.
  constexpr std::string_view kPrefix = "invalid plugin info: ";
  constexpr std::string_view kCut = "… (";
  constexpr std::string_view kMore = " more bytes)";
  constexpr size_t kCap = 200;
  std::string_view msg = r.error().message();
  FUZZ_CHECK(msg.substr(0, kPrefix.size()) == kPrefix);
  std::string_view rest = msg.substr(kPrefix.size());
  size_t left = 0;
  if (!rest.empty() && rest.back() == ')') {
    size_t at = rest.rfind(kCut);
    FUZZ_CHECK(at != std::string_view::npos);
    std::string_view count = rest.substr(at + kCut.size());
    FUZZ_CHECK(count.size() > kMore.size() &&
               count.substr(count.size() - kMore.size()) == kMore);
    count.remove_suffix(kMore.size());
    for (char c : count) {
      FUZZ_CHECK(c >= '0' && c <= '9');
      left = left * 10 + static_cast<size_t>(c - '0');
    }
    FUZZ_CHECK(left > 0);
    rest = rest.substr(0, at);
  }
  std::optional<std::string> quoted = unquote(rest);
  FUZZ_CHECK(quoted.has_value());
  FUZZ_CHECK(quoted->size() <= kCap);
  FUZZ_CHECK(quoted->size() + left == line.size());
  FUZZ_CHECK(line.substr(0, quoted->size()) == *quoted);
  if (left > 0) {
    // Only a line longer than the cap is cut, and short of the cap only so
    // as not to end inside a character (of at most four bytes).
    FUZZ_CHECK(line.size() > kCap);
    FUZZ_CHECK(quoted->size() + 3 >= kCap);
    FUZZ_CHECK(quoted->size() == kCap ||
               (static_cast<unsigned char>(line[kCap]) & 0xC0) == 0x80);
  }
}

}  // namespace
}  // namespace kelod::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s = kelod::fuzz::asText(data, size);
  kelod::fuzz::checkParse(s);
  kelod::fuzz::checkQuote(s);
  return 0;
}
