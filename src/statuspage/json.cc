/*
 * Builds the JSON text by appending to one string. encodeJSON starts the object and sends keys and
 * string values through appendJSONString, which walks its input one decoded character at a time.
 * Single-byte characters go on to appendASCII, which leaves control bytes to appendControl; longer
 * sequences are copied whole, apart from two escaped separators.
 */
#include "statuspage/json.h"

#include <type_traits>

#include "core/strings.h"

namespace kelod {
namespace {

void appendControl(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
  }
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

void appendASCII(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '<':
      out += "\\u003c";
      return;
    case '>':
      out += "\\u003e";
      return;
    case '&':
      out += "\\u0026";
      return;
  }
  if (c < 0x20) {
    appendControl(out, c);
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    char32_t r = 0;
    size_t n = decodeUTF8(s, r);
    // A length of 0 marks a malformed sequence. Stepping one byte keeps the loop moving and
    // retries at the next byte.
    if (n == 0) {
      out += "\\ufffd";
      n = 1;
    } else if (n == 1) {
      appendASCII(out, static_cast<unsigned char>(s[0]));
    } else if (s.substr(0, n) == "\u2028") {
      out += "\\u2028";
    } else if (s.substr(0, n) == "\u2029") {
      out += "\\u2029";
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  out += '"';
}

std::string encodeJSON(const statusSnapshot& object) {
  std::string out = "{";
  for (const auto& [key, value] : object) {
    // A size of 1 means only the opening brace is there.
    if (out.size() > 1) out += ',';
    appendJSONString(out, key);
    out += ':';
    std::visit(
        [&out](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // bool needs its own branch, since std::to_string would accept it and print 1 or 0.
          if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, std::string>) {
            appendJSONString(out, v);
          } else {
            out += std::to_string(v);
          }
        },
        value);
  }
  out += "}\n";
  return out;
}

}  // namespace kelod
