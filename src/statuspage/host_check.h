#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace kelod {

// The names a router knows itself by beyond the built-in local domains: its
// host name and the LAN domains it hands out (a DHCP domain such as "home")
// or searches.
struct routerNames {
  std::string host;                  // may carry white space; empty: none
  std::vector<std::string> domains;  // lower case, without dots at the ends
};

// Whether a request's Host header (a name or address, with or without a
// port) names this router as a LAN client would: an IPv4 or IPv6 literal,
// "localhost", a name of one label, a name in a local domain (".lan",
// ".local", ".home.arpa", ".internal", ".localdomain") or in one of
// own.domains, or own.host. Names compare without regard to case, and one
// trailing dot is allowed. A page of any other site that points its own
// name at the router (DNS rebinding) sends its own name and is refused.
// Pure.
bool hostAllowed(std::string_view host, const routerNames& own);

// The "domain" options of the dnsmasq sections of a UCI DHCP configuration
// (/etc/config/dhcp), cleaned as routerNames::domains; malformed ones are
// left out. Pure.
std::vector<std::string> dhcpDomains(std::string_view uci);

// The domains of the "search" and "domain" lines of a resolver
// configuration (/etc/resolv.conf), cleaned likewise. Pure.
std::vector<std::string> resolvDomains(std::string_view conf);

// The router's host name from /proc/sys/kernel/hostname and its domains
// from /etc/config/dhcp and /etc/resolv.conf; whatever cannot be read is
// left empty. Any thread.
routerNames readRouterNames();

}  // namespace kelod
