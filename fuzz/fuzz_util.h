// Helpers shared by the fuzz targets: a failing check that libFuzzer reports
// as a crash, and small reference implementations, written independently of
// the code under test, that serve as oracles.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kelod::fuzz {

// Aborts with the failed condition and its place; libFuzzer saves the input.
#define FUZZ_CHECK(...)                                                     \
  do {                                                                      \
    if (!(__VA_ARGS__)) {                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #__VA_ARGS__);                                           \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits at every NUL byte: n NULs give n+1 pieces.
inline std::vector<std::string> splitNul(std::string_view s) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == '\0') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

inline bool isAsciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The pieces of s between runs of ASCII white space.
inline std::vector<std::string_view> referenceFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    if (isAsciiSpace(s[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < s.size() && !isAsciiSpace(s[i])) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Decodes one UTF-8 character at the front of s: its code point and length,
// or length 0 when s does not begin with a shortest-form encoding of a code
// point in 0..0x10FFFF outside the surrogates (or s is empty).
struct rune {
  char32_t cp = 0;
  size_t len = 0;
};

inline rune decodeFront(std::string_view s) {
  if (s.empty()) return {};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = (b0 & 0xE0) == 0xC0   ? 2
               : (b0 & 0xF0) == 0xE0 ? 3
               : (b0 & 0xF8) == 0xF0 ? 4
                                     : 0;
  if (len == 0 || s.size() < len) return {};
  char32_t cp = b0 & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  const char32_t smallest = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {};
  }
  return {cp, len};
}

inline void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

inline bool isValidUTF8(std::string_view s) {
  while (!s.empty()) {
    rune r = decodeFront(s);
    if (r.len == 0) return false;
    s.remove_prefix(r.len);
  }
  return true;
}

// White space as Unicode defines it.
inline bool isUnicodeSpace(char32_t cp) {
  return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Whether s consists only of validly encoded white-space characters.
inline bool allSpace(std::string_view s) {
  while (!s.empty()) {
    rune r = decodeFront(s);
    if (r.len == 0 || !isUnicodeSpace(r.cp)) return false;
    s.remove_prefix(r.len);
  }
  return true;
}

// Whether s begins, or ends, with a validly encoded white-space character.
inline bool startsWithSpace(std::string_view s) {
  rune r = decodeFront(s);
  return r.len != 0 && isUnicodeSpace(r.cp);
}

inline bool endsWithSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    rune r = decodeFront(tail);
    if (r.len == n && isUnicodeSpace(r.cp)) return true;
  }
  return false;
}

// Checks that trimmed is s with only white space removed from both ends,
// and none left at either end.
inline void checkTrimmed(std::string_view s, std::string_view trimmed) {
  size_t front = 0;
  if (!trimmed.empty()) {
    FUZZ_CHECK(trimmed.data() >= s.data() &&
               trimmed.data() + trimmed.size() <= s.data() + s.size());
    front = static_cast<size_t>(trimmed.data() - s.data());
  }
  FUZZ_CHECK(allSpace(s.substr(0, front)));
  FUZZ_CHECK(allSpace(s.substr(front + trimmed.size())));
  FUZZ_CHECK(!startsWithSpace(trimmed));
  FUZZ_CHECK(!endsWithSpace(trimmed));
}

}  // namespace kelod::fuzz
