#pragma once
#include <string>
#include <string_view>

namespace kelod {

// Whether a request's Host header (a name or address, with or without a
// port) names this router as a LAN client would: an IPv4 or IPv6 literal,
// "localhost", a name of one label, a name in a local domain (".lan",
// ".local", ".home.arpa", ".internal", ".localdomain"), or ownName, the
// router's host name. Names compare without regard to case, and one
// trailing dot is allowed. A page of any other site that points its own
// name at the router (DNS rebinding) sends its own name and is refused.
// Pure.
bool hostAllowed(std::string_view host, std::string_view ownName);

// The router's host name from /proc/sys/kernel/hostname, trimmed; empty
// when it cannot be read. Any thread.
std::string routerHostname();

}  // namespace kelod
