#include "core/config.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace kelod {
namespace {

enum optionId { kPkg = 1, kPort, kHelp };

const option kOptions[] = {
    {"pkg", required_argument, nullptr, kPkg},
    {"port", required_argument, nullptr, kPort},
    {"h", no_argument, nullptr, kHelp},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

bool parseInt(const char* text, long* out) {
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, *out);
  return ec == std::errc() && p == end && p != text;
}

// The flag at arg as the user wrote it, without any "=value".
std::string flagAsWritten(const char* arg) {
  std::string s = arg ? arg : "";
  auto eq = s.find('=');
  return eq == std::string::npos ? s : s.substr(0, eq);
}

// The flag's name: without its one or two leading dashes.
std::string flagName(const std::string& written) {
  size_t dashes = written.rfind("--", 0) == 0 ? 2 : 1;
  return written.substr(std::min(dashes, written.size()));
}

}  // namespace

parsedArgs parseCommandLine(int argc, char** argv) {
  parsedArgs out;
  // getopt permutes argv unless the option string starts with "+"; a leading
  // ":" makes it report a missing value as ':' and keeps it quiet.
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  optind = 0;
  opterr = 0;
  for (;;) {
    int prev = optind == 0 ? 1 : optind;
    int c = getopt_long_only(argc, args.data(), "+:", kOptions, nullptr);
    if (c == -1) break;
    std::string written = flagAsWritten(args[static_cast<size_t>(prev)]);
    std::string name = flagName(written);
    // getopt takes unambiguous abbreviations ("-po" for "-port"); only the
    // exact names are flags here. A flag named h or help is a request for
    // help whatever follows it.
    if (name == "h" || name == "help") {
      c = kHelp;
    } else if (name != "pkg" && name != "port") {
      c = '?';
    }
    switch (c) {
      case kPkg:
        out.cfg.PkgDir = optarg;
        break;
      case kPort:
        if (!parseInt(optarg, &out.cfg.Port)) {
          out.outcome = parseOutcome::bad;
          out.problem = std::string("invalid value \"") + optarg +
                        "\" for flag -port: parse error";
          return out;
        }
        break;
      case kHelp:
        out.outcome = parseOutcome::help;
        return out;
      case ':':
        out.outcome = parseOutcome::bad;
        out.problem = "flag needs an argument: " + written;
        return out;
      default:
        out.outcome = parseOutcome::bad;
        out.problem = "flag provided but not defined: " + written;
        return out;
    }
  }
  return out;
}

std::string usageText(const char* prog) {
  std::string s = "Usage of ";
  s += prog;
  s += ":\n";
  s += "  -pkg string\n    \tpackage root dir (required)\n";
  s += "  -port int\n    \tstatus page port (default 7615)\n";
  return s;
}

}  // namespace kelod
