// Text helpers used on everything read from outside: trimSpace, splitFields,
// splitAll and cleanPath.
#include <algorithm>
#include <cstdint>
#include <string>

#include "core/strings.h"
#include "fuzz/fuzz_util.h"

namespace kelod::fuzz {
namespace {

void checkSplits(std::string_view s) {
  std::string joined, nonSpace;
  bool first = true;
  for (std::string_view piece : splitAll(s, ',')) {
    if (!first) joined += ',';
    first = false;
    joined += piece;
  }
  // n separators give n+1 pieces, and the pieces put back give s.
  FUZZ_CHECK(splitAll(s, ',').size() ==
             1 + static_cast<size_t>(std::count(s.begin(), s.end(), ',')));
  FUZZ_CHECK(joined == s);

  for (char c : s) {
    if (!isAsciiSpace(c)) nonSpace += c;
  }
  std::string fields;
  for (std::string_view f : splitFields(s)) {
    FUZZ_CHECK(!f.empty());
    for (char c : f) FUZZ_CHECK(!isAsciiSpace(c));
    fields += f;
  }
  FUZZ_CHECK(fields == nonSpace);
}

void checkCleanPath(std::string_view s) {
  std::string c = cleanPath(s);
  FUZZ_CHECK(!c.empty());
  FUZZ_CHECK(cleanPath(c) == c);
  bool rooted = !s.empty() && s[0] == '/';
  FUZZ_CHECK(rooted == (c[0] == '/'));
  if (c == "/" || c == ".") return;
  FUZZ_CHECK(c.back() != '/');
  bool pastDots = false;
  std::string_view segments = c;
  if (rooted) segments.remove_prefix(1);
  for (std::string_view seg : splitAll(segments, '/')) {
    FUZZ_CHECK(!seg.empty() && seg != ".");
    // ".." only leads a relative path; a rooted one has none.
    if (seg == "..") {
      FUZZ_CHECK(!rooted && !pastDots);
    } else {
      pastDots = true;
    }
  }
}

}  // namespace
}  // namespace kelod::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelod;
  using namespace kelod::fuzz;
  std::string_view s = asText(data, size);
  checkTrimmed(s, trimSpace(s));
  checkSplits(s);
  checkCleanPath(s);
  return 0;
}
