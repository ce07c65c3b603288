// Output of the router's `ip` tool and the interface address files:
// defaultRouteSrc, inetAddress, linkEther and usableMAC, each against a plain
// reference of the rule it implements.
#include <cstdint>
#include <string>

#include "core/strings.h"
#include "fuzz/fuzz_util.h"
#include "identity/probes.h"

namespace kelod::fuzz {
namespace {

// The field after the first "src" that has one, on the first line that
// begins with "default" and has such a pair.
std::string referenceRouteSrc(std::string_view out) {
  while (!out.empty()) {
    size_t end = out.find('\n');
    std::string_view line = out.substr(0, end);
    out = end == std::string_view::npos ? "" : out.substr(end + 1);
    if (line.substr(0, 7) != "default") continue;
    std::string_view previous;
    for (std::string_view field : referenceFields(line)) {
      if (previous == "src") return std::string(field);
      previous = field;
    }
  }
  return "";
}

// The text between the first marker and the next `end` after it.
std::string referenceBetween(std::string_view s, std::string_view marker,
                             char end) {
  size_t at = s.find(marker);
  if (at == std::string_view::npos) return "";
  size_t from = at + marker.size();
  size_t to = s.find(end, from);
  if (to == std::string_view::npos) return "";
  return std::string(s.substr(from, to - from));
}

void checkUsableMAC(std::string_view s) {
  std::string_view t = trimSpace(s);
  checkTrimmed(s, t);
  std::string want =
      t.empty() || t == "00:00:00:00:00:00" ? "" : std::string(t);
  FUZZ_CHECK(usableMAC(s) == want);
}

}  // namespace
}  // namespace kelod::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelod;
  using namespace kelod::fuzz;
  std::string_view s = asText(data, size);
  FUZZ_CHECK(defaultRouteSrc(s) == referenceRouteSrc(s));
  FUZZ_CHECK(inetAddress(s) == referenceBetween(s, "inet ", '/'));
  FUZZ_CHECK(linkEther(s) == referenceBetween(s, "link/ether ", ' '));
  checkUsableMAC(s);
  return 0;
}
