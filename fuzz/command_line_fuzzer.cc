// The command line: parseCommandLine on NUL-separated arguments, against a
// plain reference of the flag rules (one or two dashes, the value as the next
// argument or after "=", parsing ends at the first non-flag or at "--",
// only -pkg and -port are defined, h and help ask for help).
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"
#include "fuzz/fuzz_util.h"

namespace kelod::fuzz {
namespace {

constexpr size_t kMaxArgs = 64;

bool parseDecimal(std::string_view s, long* out) {
  size_t digits = !s.empty() && s[0] == '-' ? 1 : 0;
  if (s.size() == digits) return false;
  for (size_t i = digits; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

parsedArgs reference(const std::vector<std::string>& args) {
  parsedArgs out;
  auto bad = [&out] {
    out.outcome = parseOutcome::bad;
    return out;
  };
  for (size_t i = 1; i < args.size();) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (a == "--") break;
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad();
    ++i;
    std::string_view value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      out.outcome = parseOutcome::help;
      return out;
    }
    if (name != "pkg" && name != "port") return bad();
    if (!hasValue) {
      if (i == args.size()) return bad();
      value = args[i++];
    }
    if (name == "pkg") {
      out.cfg.PkgDir = std::string(value);
    } else if (!parseDecimal(value, &out.cfg.Port)) {
      return bad();
    }
  }
  return out;
}

parsedArgs parse(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  parsedArgs got = parseCommandLine(static_cast<int>(args.size()), argv.data());
  // The arguments are left as they were.
  FUZZ_CHECK(copy == args);
  for (size_t i = 0; i < args.size(); ++i)
    FUZZ_CHECK(argv[i] == copy[i].data());
  return got;
}

}  // namespace
}  // namespace kelod::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelod;
  using namespace kelod::fuzz;
  std::vector<std::string> args = splitNul(asText(data, size));
  if (args.size() > kMaxArgs) return 0;
  args.insert(args.begin(), "kelod");

  parsedArgs got = parse(args);
  parsedArgs want = reference(args);
  FUZZ_CHECK(got.outcome == want.outcome);
  FUZZ_CHECK(got.outcome == parseOutcome::bad || got.problem.empty());
  FUZZ_CHECK(got.outcome != parseOutcome::bad || !got.problem.empty());
  if (got.outcome == parseOutcome::run) {
    FUZZ_CHECK(got.cfg.PkgDir == want.cfg.PkgDir);
    FUZZ_CHECK(got.cfg.Port == want.cfg.Port);
  }
  // A second parse answers the same: nothing is left over in getopt's state.
  parsedArgs again = parse(args);
  FUZZ_CHECK(again.outcome == got.outcome && again.problem == got.problem &&
             again.cfg.PkgDir == got.cfg.PkgDir &&
             again.cfg.Port == got.cfg.Port);
  return 0;
}
