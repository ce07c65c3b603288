/*
 * Trims, splits and cleans text, and decodes UTF-8 so that trimming can recognise Unicode blanks.
 * Trimming measures one character at either end through decodeUTF8, while path cleaning works on
 * the pieces from splitAll. The views returned by trimSpace, splitFields and splitAll point into
 * the caller's bytes, which must outlive them; cleanPath and joinPath return strings of their own.
 */
#include "core/strings.h"

#include <algorithm>

#include <cstdint>

namespace kelod {
namespace {

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space character at the front of s, or 0.
size_t spaceAtFront(std::string_view s) {
  char32_t r = 0;
  size_t n = decodeUTF8(s, r);
  // A malformed start decodes to length 0, so it counts as no blank and trimming stops there.
  if (n == 1) return isAsciiSpace(static_cast<unsigned char>(r)) ? 1 : 0;
  return n > 1 && isUnicodeSpace(r) ? n : 0;
}

// Length of the white-space character at the back of s, or 0.
size_t spaceAtBack(std::string_view s) {
  // The longest blank takes three bytes. The length must equal n, so a lone continuation byte
  // never matches: for C3 A0, n = 1 fails to decode and n = 2 gives a letter.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (spaceAtFront(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

size_t decodeUTF8(std::string_view s, char32_t& r) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4) return 0;
  // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  r = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if (!cont(i)) return 0;
    r = (r << 6) | (b(i) & 0x3F);
  }
  // Indexed by length, the smallest code point that needs it; C0 80 decodes to 0, below 0x80, and
  // is refused.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

size_t utf8Prefix(std::string_view s, size_t max) {
  size_t n = std::min(max, s.size());
  for (size_t back = 0; back < 3 && n > 0 && n < s.size() &&
                        (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80;
       ++back) {
    --n;
  }
  return n;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  auto blank = [&](size_t j) {
    return isAsciiSpace(static_cast<unsigned char>(s[j]));
  };
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(i)) ++i;
    size_t start = i;
    while (i < s.size() && !blank(i)) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Running one past the last byte emits the final piece, so empty input yields one empty piece.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> kept;
  for (std::string_view seg : splitAll(path, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // At the root ".." is dropped; in a relative path it stays once nothing is left to remove,
      // so "a/../../b" becomes "../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(seg);
      }
      continue;
    }
    kept.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  // Without this test, joining no non-empty parts would give cleanPath's ".".
  return joined.empty() ? "" : cleanPath(joined);
}

}  // namespace kelod
