// Process lookups: statState on a /proc/<pid>/stat text and
// parsePgrepOutput on what pgrep printed, each against a plain reference.
//
// Input: one byte, the daemon's own pid for the pgrep parse, then the text.
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "supervisor/process.h"

namespace kelod::fuzz {
namespace {

// The byte two places after the last ")", or 0.
char referenceState(std::string_view stat) {
  for (size_t i = stat.size(); i-- > 0;) {
    if (stat[i] != ')') continue;
    return i + 2 < stat.size() ? stat[i + 2] : 0;
  }
  return 0;
}

// A whole field as a signed decimal number that fits a long.
std::optional<long> referenceNumber(std::string_view f) {
  bool negative = !f.empty() && f[0] == '-';
  if (negative) f.remove_prefix(1);
  if (f.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(LONG_MAX) + 1 : LONG_MAX;
  for (char c : f) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<unsigned>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) return static_cast<long>(0ULL - magnitude);
  return static_cast<long>(magnitude);
}

std::vector<long> referencePids(std::string_view out, long self) {
  std::vector<long> pids;
  for (std::string_view field : referenceFields(out)) {
    std::optional<long> pid = referenceNumber(field);
    if (pid && *pid != self) pids.push_back(*pid);
  }
  return pids;
}

}  // namespace
}  // namespace kelod::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelod::fuzz;
  if (size < 1) return 0;
  long self = data[0];
  std::string_view text = asText(data + 1, size - 1);
  FUZZ_CHECK(kelod::statState(text) == referenceState(text));
  FUZZ_CHECK(kelod::parsePgrepOutput(text, self) == referencePids(text, self));
  return 0;
}
