#pragma once
#include <string_view>

namespace kelod {

// Writes one diagnostic line to standard error in a single write, adding the
// line feed, so lines from different threads never interleave. The caller
// passes the whole text, "kelod: " prefix included. Any thread.
void diag(std::string_view line);

}  // namespace kelod
