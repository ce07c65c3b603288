#pragma once
#include <string>

#include "core/error.h"

namespace kelod {

constexpr int kDefaultPort = 7615;

// The parsed command line, the daemon's only configuration.
struct config {
  std::string PkgDir;
  long Port = kDefaultPort;
};

// What the command line asks for.
enum class parseOutcome { run, help, bad };

struct parsedArgs {
  parseOutcome outcome = parseOutcome::run;
  config cfg;
  std::string problem;  // for bad: what was wrong, one line
};

// Parses flags written with one or two dashes, the value as the next
// argument or after "=". Stops at the first argument that is not a flag.
// Does not check that -pkg is present. Main thread only (getopt state).
parsedArgs parseCommandLine(int argc, char** argv);

// The usage listing, several lines, each ending in a line feed.
std::string usageText(const char* prog);

}  // namespace kelod
