#pragma once
#include <string>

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

// The cached activation status under the package root:
// <pkgDir>/app/cache/activate_status, cleaned.
std::string cachedActivatePath(const std::string& pkgDir);

// The binding status, from the fixed activation status file and serial file
// and the cached copy under pkgDir. While the activation status file exists
// and is readable and non-empty, each call rewrites the cached copy whole
// (temporary file and rename). Never fails; takes no lock. Any thread.
bindingResult bindingStatus(const std::string& mac1, const std::string& mac2,
                            const std::string& pkgDir);

// bindingStatus on the given files.
bindingResult bindingStatusOf(const bindingFiles& files,
                              const std::string& mac1, const std::string& mac2);

}  // namespace kelod
