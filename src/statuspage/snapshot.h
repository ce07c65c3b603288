#pragma once
#include <string>
#include <string_view>

namespace kelod {

// The version named by the last line of a plug-in configuration that begins
// with "version=": the rest of that line, untrimmed. Without such a line,
// version unchanged. Pure.
std::string lastVersionLine(std::string_view conf, std::string version);

// The local wall-clock time as "HH:MM:SS". Any thread.
std::string clockTime();

}  // namespace kelod
