#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kelod {

// The local wall-clock time now, formatted by strftime's format (at most 31
// bytes of output); empty when the local time can't be had. Any thread.
std::string localTimeText(const char* format);

// Where a router keeps its time zone: one POSIX TZ string ("CST-8",
// "EST5EDT,M3.2.0,M11.1.0"), and no /etc/localtime.
inline constexpr const char* kRouterTZFile = "/etc/TZ";

// The zone that the router's TZ file's content names: its first line without
// the white space around it; nothing for an empty line or one that holds a
// byte other than printable ASCII, or one longer than a zone string can be.
std::optional<std::string> parseRouterTZ(std::string_view content);

// When TZ is unset, sets it from the router's TZ file (as the router's own
// C library reads it), so that kelod's local times, and those of the
// programs it starts, are the router's. Call before any other thread
// exists: it changes the environment. Returns the zone set, if any.
std::optional<std::string> useRouterTimeZone(const char* tzFile = kRouterTZFile);

}  // namespace kelod
