#pragma once
#include <string>

namespace kelod {

// The local wall-clock time now, formatted by strftime's format (at most 31
// bytes of output); empty when the local time can't be had. Any thread.
std::string localTimeText(const char* format);

}  // namespace kelod
