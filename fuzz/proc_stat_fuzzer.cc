// Process lookups: statState on a /proc/<pid>/stat text and
// parsePgrepOutput on what pgrep printed. Each against a plain reference,
// and against texts built from the input whose answer is known: a stat line
// whose process name is the input, and pgrep output printed from numbers
// that the input spells.
//
// Input: one byte, the daemon's own pid for the pgrep parse, then the text.
#include <climits>
#include <cstdint>
#include <iterator>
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

// A stat line as the kernel writes it, with any name in the parentheses:
// its state letter is found whatever the name holds.
void checkStatLine(std::string_view name, std::string_view rest) {
  const char states[] = {'R', 'S', 'D', 'Z', 'T', 't', 'X', 'I'};
  char want = states[name.size() % sizeof states];
  std::string tail;  // the fields after the state, without a ')'
  for (char c : rest) {
    if (c != ')') tail += c;
  }
  std::string line =
      "1234 (" + std::string(name) + ") " + want + " 1 1234" + tail;
  FUZZ_CHECK(kelod::statState(line) == want);
  // A text that ends at the ")" or one byte after it has no state.
  std::string cut = "1234 (" + std::string(name) + ")";
  FUZZ_CHECK(kelod::statState(cut) == 0);
  FUZZ_CHECK(kelod::statState(cut + " ") == 0);
  // Anything in front of the last ")" leaves the state as it was.
  if (!rest.empty() && rest.find(')') != std::string_view::npos) {
    FUZZ_CHECK(kelod::statState(std::string(name) + std::string(rest)) ==
               kelod::statState(rest));
  }
}

// pgrep output printed from the numbers the input spells (eight bytes
// each), with separators the input picks: it parses back to those numbers,
// in order, less the daemon's own.
void checkPrintedPids(std::string_view in, long self) {
  const char* seps[] = {"\n", " ", "\t", "  \n", "\r\n", "\v\f"};
  std::vector<long> printed;
  std::string out;
  for (size_t i = 0; i + 8 <= in.size(); i += 8) {
    unsigned long long bits = 0;
    for (size_t j = 0; j < 8; ++j) {
      bits = bits << 8 | static_cast<unsigned char>(in[i + j]);
    }
    long pid = static_cast<long>(bits);
    if (in[i] & 1) pid = static_cast<long>(bits % 100000);  // pid-sized
    printed.push_back(pid);
    out += std::to_string(pid);
    out += seps[static_cast<unsigned char>(in[i + 7]) % std::size(seps)];
  }
  std::vector<long> want;
  for (long p : printed) {
    if (p != self) want.push_back(p);
  }
  FUZZ_CHECK(kelod::parsePgrepOutput(out, self) == want);
  // A field that is not a whole number is skipped; its neighbours are not.
  FUZZ_CHECK(kelod::parsePgrepOutput("x1 " + out + " 2x -\n1.5 0x4", self) ==
             want);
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
  size_t half = text.size() / 2;
  checkStatLine(text.substr(0, half), text.substr(half));
  checkPrintedPids(text, self);
  return 0;
}
