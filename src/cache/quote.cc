/*
 * Turns text into a double-quoted, escaped form for messages. The input is decoded one character
 * at a time; printable characters are copied, and the others become named or hexadecimal escapes.
 * Bytes that do not decode are escaped singly, so bad input never stops the quoting.
 */
#include "cache/quote.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "core/strings.h"

namespace kelod {
namespace {

// Pairs of first and last character, both inclusive. The binary search below needs them in
// ascending order without overlaps.
constexpr char32_t kPrintable[][2] = {
#include "cache/printable_ranges.inc"
};

bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that starts after r, which leaves the one before it as the only range
  // that can hold r.
  auto it = std::upper_bound(
      std::begin(kPrintable), std::end(kPrintable), r,
      [](char32_t v, const char32_t(&range)[2]) { return v < range[0]; });
  return it != std::begin(kPrintable) && r <= (*std::prev(it))[1];
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Starts at the highest digit, so leading zeros are kept: 0xa0 with four digits gives "00a0".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kHex[(v >> shift) & 0xF];
  }
}

void appendEscaped(std::string& out, char32_t r) {
  static constexpr char kNamed[] = "\a\b\f\n\r\t\v";
  static constexpr char kLetters[] = "abfnrtv";
  // strchr also matches the terminating zero, so NUL must be kept out or it would index past the
  // last letter.
  if (r != 0 && r < 0x80) {
    if (const char* p = std::strchr(kNamed, static_cast<char>(r))) {
      out += '\\';
      out += kLetters[p - kNamed];
      return;
    }
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    char32_t r = 0;
    size_t n = decodeUTF8(s, r);
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      // Skipping a single byte lets decoding resume at the next one: a cut-off e4 b8 gives two
      // escapes.
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out.append(s.substr(0, n));
    } else {
      appendEscaped(out, r);
    }
    s.remove_prefix(n);
  }
  return out + "\"";
}

}  // namespace kelod
