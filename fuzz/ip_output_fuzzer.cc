// Output of the router's `ip` tool and the interface address files:
// defaultRouteSrc, inetAddress, linkEther and usableMAC. Each is checked by
// what must hold of its answer whatever the text, and by texts built around
// the input whose answer is known in advance.
#include <cstdint>
#include <string>

#include "core/strings.h"
#include "fuzz/fuzz_util.h"
#include "identity/probes.h"

namespace kelod::fuzz {
namespace {

bool hasAsciiSpace(std::string_view s) {
  for (char c : s) {
    if (isAsciiSpace(c)) return true;
  }
  return false;
}

std::string without(std::string_view s, char drop) {
  std::string out;
  for (char c : s) {
    if (c != drop) out += c;
  }
  return out;
}

// Whether some line of out begins with "default" and holds the fields
// "src" and want one after the other.
bool defaultLineHasSrc(std::string_view out, std::string_view want) {
  size_t start = 0;
  while (start <= out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(start, end - start);
    if (line.starts_with("default")) {
      std::vector<std::string_view> f = referenceFields(line);
      for (size_t i = 1; i < f.size(); ++i) {
        if (f[i - 1] == "src" && f[i] == want) return true;
      }
    }
    start = end + 1;
  }
  return false;
}

void checkRouteSrc(std::string_view s) {
  std::string got = defaultRouteSrc(s);
  // One whole field, found after "src" on a default line.
  FUZZ_CHECK(!hasAsciiSpace(got));
  if (!got.empty()) FUZZ_CHECK(defaultLineHasSrc(s, got));
  if (s.find("src") == std::string_view::npos ||
      s.find("default") == std::string_view::npos) {
    FUZZ_CHECK(got.empty());
  }
  // A default line with a source before the input wins over the input.
  FUZZ_CHECK(defaultRouteSrc("default via 10.0.0.1 dev wan src 10.0.0.7\n" +
                             std::string(s)) == "10.0.0.7");
  // Lines that do not begin with "default" are passed over, whatever they
  // hold; blanks and tabs separate fields alike.
  FUZZ_CHECK(defaultRouteSrc("10.0.0.0/8 dev lan src 10.9.9.9\n" +
                             std::string(s)) == got);
  FUZZ_CHECK(defaultRouteSrc(" default src 10.9.9.9\n" + std::string(s)) ==
             got);
  FUZZ_CHECK(defaultRouteSrc("default via 10.0.0.1 src\n" + std::string(s)) ==
             got);
  std::string tabs(s);
  for (char& c : tabs) {
    if (c == ' ') c = '\t';
  }
  FUZZ_CHECK(defaultRouteSrc(tabs) == got);
  // A later default line is read only when no earlier one gave a source.
  FUZZ_CHECK(defaultRouteSrc(std::string(s) + "\ndefault dev x src 10.1.1.1") ==
             (got.empty() ? "10.1.1.1" : got));
}

// f answers the text between the first `marker` and the next `end`.
template <typename Fn>
void checkBetween(Fn f, std::string_view marker, char end, std::string_view s) {
  std::string got = f(s);
  FUZZ_CHECK(got.find(end) == std::string::npos);
  if (!got.empty()) {
    std::string framed = std::string(marker) + got + end;
    FUZZ_CHECK(s.find(framed) != std::string_view::npos);
    // The first marker of the text is the one the answer follows.
    FUZZ_CHECK(s.find(framed) == s.find(marker));
  }
  if (s.find(marker) == std::string_view::npos) FUZZ_CHECK(got.empty());
  // The input framed as the tool prints it: the value is known, whatever
  // follows it.
  std::string value = without(s, end);
  FUZZ_CHECK(f(std::string(marker) + value + end + std::string(s)) == value);
  // Without an end after the marker there is nothing.
  FUZZ_CHECK(f(value).empty());
  FUZZ_CHECK(f(value + std::string(marker) + "x").empty());
}

void checkUsableMAC(std::string_view s) {
  std::string got = usableMAC(s);
  std::string_view t = trimSpace(s);
  checkTrimmed(s, t);
  FUZZ_CHECK(got == (t == "00:00:00:00:00:00" ? "" : std::string(t)));
  // Blanks and line ends around the file's content do not count.
  FUZZ_CHECK(usableMAC(" \t" + std::string(s) + "\r\n") == got);
  FUZZ_CHECK(usableMAC(got) == got);
}

}  // namespace
}  // namespace kelod::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelod;
  using namespace kelod::fuzz;
  std::string_view s = asText(data, size);
  checkRouteSrc(s);
  checkBetween([](std::string_view t) { return inetAddress(t); }, "inet ",
               '/', s);
  checkBetween([](std::string_view t) { return linkEther(t); }, "link/ether ",
               ' ', s);
  checkUsableMAC(s);
  return 0;
}
