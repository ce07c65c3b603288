// The status snapshot's JSON encoder on arbitrary texts: the output must
// parse (nlohmann/json is the oracle), give back the texts with each byte
// that is not valid UTF-8 as U+FFFD, keep the keys in ascending order, and
// stay HTML-safe: no raw "<", ">", "&", control bytes, U+2028 or U+2029.
//
// Input: the whole input is encoded as one string; it is also split at NUL
// bytes into key, value, key, value ... for encodeJSON. A value that begins
// with byte 1 is a boolean (its next byte's low bit), one that begins with
// byte 2 an integer (its next eight bytes), any other a text.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "statuspage/json.h"

namespace kelod::fuzz {
namespace {

// s with every byte that does not start a valid UTF-8 character replaced.
std::string withReplacements(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    rune r = decodeFront(s);
    if (r.len == 0) {
      appendUTF8(out, 0xFFFD);
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, r.len));
      s.remove_prefix(r.len);
    }
  }
  return out;
}

void checkHTMLSafe(std::string_view out) {
  FUZZ_CHECK(isValidUTF8(out));
  for (char c : out) {
    FUZZ_CHECK(c != '<' && c != '>' && c != '&');
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
  }
  FUZZ_CHECK(out.find("\u2028") == std::string_view::npos);
  FUZZ_CHECK(out.find("\u2029") == std::string_view::npos);
}

void checkString(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  checkHTMLSafe(out);
  nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  FUZZ_CHECK(!j.is_discarded() && j.is_string());
  FUZZ_CHECK(j.get<std::string>() == withReplacements(s));
}

snapshotValue valueOf(const std::string& piece) {
  if (!piece.empty() && piece[0] == '\x01') {
    return piece.size() > 1 && (piece[1] & 1);
  }
  if (!piece.empty() && piece[0] == '\x02') {
    uint64_t bits = 0;
    std::memcpy(&bits, piece.data() + 1, std::min<size_t>(8, piece.size() - 1));
    return static_cast<long long>(bits);
  }
  return piece;
}

bool sameValue(const nlohmann::json& j, const snapshotValue& v) {
  if (auto* b = std::get_if<bool>(&v)) return j.is_boolean() && j == *b;
  if (auto* n = std::get_if<long long>(&v)) {
    return j.is_number_integer() && j.get<long long>() == *n;
  }
  return j.is_string() &&
         j.get<std::string>() == withReplacements(std::get<std::string>(v));
}

void checkObject(std::string_view input) {
  std::vector<std::string> pieces = splitNul(input);
  statusSnapshot object;
  for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
    object[pieces[i]] = valueOf(pieces[i + 1]);
  }
  std::string out = encodeJSON(object);
  FUZZ_CHECK(!out.empty() && out.back() == '\n');
  std::string_view line(out.data(), out.size() - 1);
  FUZZ_CHECK(line.find('\n') == std::string_view::npos);
  checkHTMLSafe(line);

  // Ordered parsing keeps the keys as written: they must be the object's
  // keys in its (ascending) order, unless two keys became the same text.
  auto j = nlohmann::ordered_json::parse(line, nullptr, false);
  FUZZ_CHECK(!j.is_discarded() && j.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : object) keys.push_back(withReplacements(key));
  std::vector<std::string> unique = keys;
  std::sort(unique.begin(), unique.end());
  if (std::unique(unique.begin(), unique.end()) != unique.end()) return;
  FUZZ_CHECK(j.size() == object.size());
  auto want = object.begin();
  size_t i = 0;
  for (const auto& item : j.items()) {
    FUZZ_CHECK(item.key() == keys[i++]);
    FUZZ_CHECK(sameValue(item.value(), (want++)->second));
  }
}

}  // namespace
}  // namespace kelod::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s = kelod::fuzz::asText(data, size);
  kelod::fuzz::checkString(s);
  kelod::fuzz::checkObject(s);
  return 0;
}
