#include "core/config.h"

#include <getopt.h>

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

// The name of the option at argv[optind - 1] as the user wrote it.
std::string flagAsWritten(const char* arg) {
  std::string s = arg ? arg : "";
  auto eq = s.find('=');
  return eq == std::string::npos ? s : s.substr(0, eq);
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
        out.problem = "flag needs an argument: " + flagAsWritten(args[prev]);
        return out;
      default:
        out.outcome = parseOutcome::bad;
        out.problem = "flag provided but not defined: " +
                      flagAsWritten(args[prev]);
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
