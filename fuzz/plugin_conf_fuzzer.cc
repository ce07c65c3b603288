// What the plug-in and the kernel leave for the daemon to read: the version
// lines of the plug-in's configuration (firstVersionLine at launch,
// lastVersionLine for the status page) and the daemon's own NUL-separated
// command line, where the launch looks for "-pkg ROOT" pairs
// (packageCandidates). Each against a plain reference.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/strings.h"
#include "fuzz/fuzz_util.h"
#include "statuspage/snapshot.h"
#include "supervisor/launch.h"

namespace kelod::fuzz {
namespace {

constexpr std::string_view kKey = "version=";

// The values of the "version=" lines, in order.
std::vector<std::string_view> versionValues(std::string_view conf) {
  std::vector<std::string_view> values;
  for (;;) {
    size_t end = conf.find('\n');
    std::string_view line = conf.substr(0, end);
    if (line.substr(0, kKey.size()) == kKey) {
      values.push_back(line.substr(kKey.size()));
    }
    if (end == std::string_view::npos) return values;
    conf.remove_prefix(end + 1);
  }
}

void checkVersions(std::string_view conf) {
  std::vector<std::string_view> values = versionValues(conf);
  std::optional<std::string> first = firstVersionLine(conf);
  FUZZ_CHECK(first.has_value() == !values.empty());
  if (first) FUZZ_CHECK(*first == values.front());
  std::string last = lastVersionLine(conf, "unchanged");
  FUZZ_CHECK(last == (values.empty() ? "unchanged" : values.back()));
}

void checkCandidates(std::string_view cmdline) {
  std::vector<std::string> args = splitNul(cmdline);
  // The kernel ends every argument with a NUL.
  if (!args.empty() && args.back().empty()) args.pop_back();
  std::vector<std::string> want;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-pkg") continue;
    const std::string& root = args[i + 1];
    want.push_back(root.empty() ? "app/cache/kelo.tar.gz"
                                : cleanPath(root + "/app/cache/kelo.tar.gz"));
  }
  FUZZ_CHECK(packageCandidates(cmdline) == want);
}

}  // namespace
}  // namespace kelod::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s = kelod::fuzz::asText(data, size);
  kelod::fuzz::checkVersions(s);
  kelod::fuzz::checkCandidates(s);
  return 0;
}
