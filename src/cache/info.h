#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kelod {

// The info service's answer; both fields non-empty.
struct pluginInfo {
  std::string URL;
  std::string MD5;
};

// The architecture type for an architecture text (first matching probe of
// aarch64, arm, mipseb, mipsel, mips, x86_64, x64), or nullopt. Pure.
std::optional<std::string> archType(std::string_view arch);

// KELOD_INFO_URL + "/plugin?type=" + type, or "unsupported arch: %s".
Result<std::string> downloadURL(const std::string& arch);

// Parses an info answer body; "invalid plugin info: %q" when the first line
// of the trimmed body lacks two non-empty comma-separated fields. Pure.
Result<pluginInfo> parsePluginInfo(std::string_view body);

// Asks the info service for this architecture's package. Any thread; calls
// may run at once.
Result<pluginInfo> queryPluginInfo(const std::string& arch);

}  // namespace kelod
