#pragma once
#include <string>

#include "core/paths.h"

namespace kelod {

// Whether the router is bound to a user account, and the serial it has.
struct bindingResult {
  bool bound = false;
  // The serial file's content, trimmed; empty when it can't be read.
  std::string serial;
};

// The files the binding status is inferred from.
struct bindingFiles {
  std::string activateStatus;  // written by the plug-in in its work directory
  std::string cachedStatus;    // our copy, which outlives the work directory
  std::string serialFile;      // written at start and after a reset
};

// The binding status, from the fixed activation status file and serial file
// and the cached copy under the package root (pkg.cachedActivate). While the
// activation status file exists and is readable and non-empty, a call whose
// copy holds other bytes replaces it whole (temporary file and rename); a
// copy that already holds them is left alone. Never fails;
// takes no lock. Any thread.
bindingResult bindingStatus(const std::string& mac1, const std::string& mac2,
                            const packagePaths& pkg);

// bindingStatus on the given files.
bindingResult bindingStatusOf(const bindingFiles& files,
                              const std::string& mac1, const std::string& mac2);

}  // namespace kelod
