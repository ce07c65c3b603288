// What the plug-in and the kernel leave for the daemon to read: the version
// lines of the plug-in's configuration (firstVersionLine at launch,
// lastVersionLine for the status page) and the daemon's own NUL-separated
// command line, where the launch looks for "-pkg ROOT" pairs
// (packageCandidates).
//
// The version lines are checked against a byte-at-a-time reading of the
// configuration and against configurations built around the input whose
// answer is known. The package paths are checked against a path cleaner
// that works from the last segment back, unlike the daemon's.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "statuspage/snapshot.h"
#include "supervisor/launch.h"

namespace kelod::fuzz {
namespace {

using namespace std::string_literals;

// The values of the "version=" lines, in order, read one byte at a time.
std::vector<std::string> versionValues(std::string_view conf) {
  static constexpr std::string_view kKey = "version=";
  std::vector<std::string> values;
  std::string line;
  auto endLine = [&] {
    if (line.size() >= kKey.size() &&
        std::equal(kKey.begin(), kKey.end(), line.begin())) {
      values.push_back(line.substr(kKey.size()));
    }
    line.clear();
  };
  for (char c : conf) {
    if (c == '\n') {
      endLine();
    } else {
      line += c;
    }
  }
  endLine();
  return values;
}

void checkVersions(std::string_view conf) {
  std::vector<std::string> values = versionValues(conf);
  std::optional<std::string> first = firstVersionLine(conf);
  FUZZ_CHECK(first.has_value() == !values.empty());
  if (first) FUZZ_CHECK(*first == values.front());
  // No value holds a line feed, so this one shows that none was found.
  const std::string none = "\nnone";
  std::string last = lastVersionLine(conf, none);
  FUZZ_CHECK(last == (values.empty() ? none : values.back()));

  // A version line in front is the first; one at the end is the last.
  std::string v;
  for (char c : conf) {
    if (c != '\n') v += c;
  }
  std::string text(conf);
  FUZZ_CHECK(firstVersionLine("version=" + v + "\n" + text) == v);
  FUZZ_CHECK(lastVersionLine(text + "\nversion=" + v, none) == v);
  // Lines that only look like version lines are not.
  for (const char* decoy : {" version=1", "Version=1", "version 1", "versio"}) {
    FUZZ_CHECK(firstVersionLine(std::string(decoy) + "\n" + text) == first);
    FUZZ_CHECK(lastVersionLine(text + "\n" + decoy, none) == last);
  }
}

// Lexical cleaning as a path join does it, worked from the last segment back:
// every ".." cancels the nearest real segment before it; those left over
// stay at the front of a relative path and vanish at the root.
std::string referenceClean(std::string_view path) {
  std::vector<std::string_view> segs;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      segs.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<std::string_view> kept;  // last first
  size_t cancel = 0;
  for (size_t i = segs.size(); i-- > 0;) {
    std::string_view seg = segs[i];
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      ++cancel;
    } else if (cancel > 0) {
      --cancel;
    } else {
      kept.push_back(seg);
    }
  }
  bool rooted = !path.empty() && path[0] == '/';
  if (!rooted) {
    for (; cancel > 0; --cancel) kept.push_back("..");
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = kept.size(); i-- > 0;) {
    out += kept[i];
    if (i > 0) out += '/';
  }
  return out.empty() ? "." : out;
}

// The package path under a root: root, "app", "cache", "kelo.tar.gz",
// joined (empty parts left out) and cleaned.
std::string referencePackage(std::string_view root) {
  std::string joined = std::string(root);
  if (!joined.empty()) joined += '/';
  return referenceClean(joined + "app/cache/kelo.tar.gz");
}

// The arguments of a command line as the kernel reports it: each ends with
// a NUL; text after the last NUL is one more argument.
std::vector<std::string> referenceArgs(std::string_view cmdline) {
  std::vector<std::string> args;
  std::string cur;
  for (char c : cmdline) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) args.push_back(cur);
  return args;
}

void checkCandidates(std::string_view cmdline) {
  std::vector<std::string> args = referenceArgs(cmdline);
  std::vector<std::string> want;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i - 1] == "-pkg") want.push_back(referencePackage(args[i]));
  }
  std::vector<std::string> got = packageCandidates(cmdline);
  FUZZ_CHECK(got == want);
  for (const std::string& p : got) {
    FUZZ_CHECK(p.ends_with("app/cache/kelo.tar.gz"));
    FUZZ_CHECK(p.find("//") == std::string::npos);
    FUZZ_CHECK(p.find("/./") == std::string::npos);
  }
  // The kernel's final NUL after the last argument changes nothing.
  if (!cmdline.empty() && cmdline.back() != '\0') {
    FUZZ_CHECK(packageCandidates(std::string(cmdline) + '\0') == got);
  }
  // A pair in front is the first candidate, whatever follows.
  std::string root = "/r" + std::string(cmdline.substr(0, cmdline.find('\0')));
  std::string front = "kelod\0-pkg\0"s + root + '\0' + std::string(cmdline);
  std::vector<std::string> withFront = packageCandidates(front);
  FUZZ_CHECK(!withFront.empty() && withFront[0] == referencePackage(root));
}

}  // namespace
}  // namespace kelod::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s = kelod::fuzz::asText(data, size);
  kelod::fuzz::checkVersions(s);
  kelod::fuzz::checkCandidates(s);
  return 0;
}
