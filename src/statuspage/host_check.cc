/*
 * Decides whether a Host header names this router, and gathers the names that decision needs.
 * hostAllowed takes off the port, accepts address literals and single labels, then compares dotted
 * names with the built-in suffixes, the configured domains and the host name. readRouterNames
 * supplies the last two from system files. Both parsers pass their finds through addDomain, which
 * gives them the lower-case, dot-trimmed form that the comparison relies on.
 */
#include "statuspage/host_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "core/fs.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kelod {
namespace {

// The leading dot makes a match fall on a label boundary: "router.lan" ends in ".lan", "evillan"
// does not.
constexpr std::string_view kLocalSuffixes[] = {
    ".lan", ".local", ".home.arpa", ".internal", ".localdomain"};

// True for an empty string as well, so splitPort tests for emptiness itself.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The name must be longer than the suffix, so a suffix alone never matches.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

// Splits "name[:port]" or "[v6][:port]" into the name (brackets kept) and
// checks the port; false when the port is not 1 to 5 digits.
bool splitPort(std::string_view host, std::string_view& name) {
  // npos stands for "no port" and makes the substr below take the whole input.
  size_t colon = std::string_view::npos;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    // The first colon counts: an unbracketed "::1" yields an empty name, which hostAllowed
    // refuses, and "router:7615:1" leaves "7615:1", which is not all digits.
    colon = host.find(':');
  }
  name = host.substr(0, colon);
  if (colon == std::string_view::npos) return true;
  std::string_view port = host.substr(colon + 1);
  // The length and digit tests come first so that std::stoul can neither throw nor overflow: it
  // sees 99999 at most. "76155" gets that far and fails the range test.
  return !port.empty() && port.size() <= 5 && allDigits(port) &&
         std::stoul(std::string(port)) <= 65535;
}

bool ipLiteral(std::string_view name) {
  // Large enough for an IPv6 address; only inet_pton's verdict is used, not the bytes.
  unsigned char buf[16];
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    std::string inner(name.substr(1, name.size() - 2));
    // A zone ("%25br-lan") names the interface, not another host.
    inner = inner.substr(0, inner.find('%'));
    return ::inet_pton(AF_INET6, inner.c_str(), buf) == 1;
  }
  // IPv4 needs all four parts, so "1.2.3" is no literal and hostAllowed goes on to treat it as a
  // dotted name.
  return ::inet_pton(AF_INET, std::string(name).c_str(), buf) == 1;
}

// A name made of letters, digits, '-', '_' and dots between non-empty
// labels.
bool plainName(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
  });
}

// The name in lower case without one trailing dot; empty when it is no
// plain name.
std::string cleanName(std::string_view name) {
  std::string n = lower(trimSpace(name));
  // Only one dot goes: "a.." becomes "a.", which plainName then refuses.
  if (!n.empty() && n.back() == '.') n.pop_back();
  return plainName(n) ? n : std::string();
}

// Accepts the ".example" spelling by dropping one leading dot before cleaning. Duplicates are
// found after cleaning, so "Home" and "home" make one entry, at the place of the first.
void addDomain(std::vector<std::string>& out, std::string_view domain) {
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  std::string d = cleanName(domain);
  if (!d.empty() && std::find(out.begin(), out.end(), d) == out.end()) {
    out.push_back(std::move(d));
  }
}

// A UCI value without its quotes ('x' or "x"); UCI's escapes do not occur
// in domain names.
std::string_view unquote(std::string_view v) {
  // The size test keeps a lone quote character from counting as its own closing quote.
  if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') &&
      v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

bool hostAllowed(std::string_view host, const routerNames& own) {
  std::string_view name;
  // The emptiness test also guards n.back() below, since lower keeps the length. A name of just
  // "." is emptied there and refused by plainName.
  if (!splitPort(host, name) || name.empty()) return false;
  // Must precede plainName, which refuses the brackets and colons of an IPv6 literal.
  if (ipLiteral(name)) return true;
  std::string n = lower(name);
  if (n.back() == '.') n.pop_back();
  if (!plainName(n)) return false;
  if (n.find('.') == std::string::npos) return true;  // localhost among them
  for (std::string_view suffix : kLocalSuffixes) {
    if (endsWith(n, suffix)) return true;
  }
  for (const std::string& domain : own.domains) {
    // The added dot admits names below a domain but not the domain itself: with "corp.example",
    // "nas.corp.example" passes and "xcorp.example" does not.
    if (endsWith(n, "." + domain)) return true;
  }
  // own.host is stored as read, so it is cleaned here; if nothing usable remains, it matches no
  // name.
  std::string self = cleanName(own.host);
  return !self.empty() && n == self;
}

std::vector<std::string> dhcpDomains(std::string_view uci) {
  std::vector<std::string> out;
  bool dnsmasq = false;
  for (std::string_view line : splitAll(uci, '\n')) {
    std::vector<std::string_view> f = splitFields(line);
    if (f.empty()) continue;
    if (f[0] == "config") {
      // Each "config" line sets the flag anew, so options count only up to the next section.
      dnsmasq = f.size() > 1 && unquote(f[1]) == "dnsmasq";
    } else if (dnsmasq && f.size() == 3 && f[0] == "option" &&
               unquote(f[1]) == "domain") {
      addDomain(out, unquote(f[2]));
    }
  }
  return out;
}

std::vector<std::string> resolvDomains(std::string_view conf) {
  std::vector<std::string> out;
  for (std::string_view line : splitAll(conf, '\n')) {
    std::vector<std::string_view> f = splitFields(line);
    // Lines add up, and "domain" is read like "search", with several values allowed. A
    // commented-out line has another first field and is skipped.
    if (f.empty() || (f[0] != "search" && f[0] != "domain")) continue;
    for (size_t i = 1; i < f.size(); ++i) {
      if (f[i].front() == '#' || f[i].front() == ';') break;
      addDomain(out, f[i]);
    }
  }
  return out;
}

routerNames readRouterNames() {
  routerNames names;
  if (Result<std::string> host = readFile(kHostnameFile); host.ok()) {
    names.host = host.value();
  }
  if (Result<std::string> dhcp = readFile(kDhcpConfigFile); dhcp.ok()) {
    names.domains = dhcpDomains(dhcp.value());
  }
  if (Result<std::string> conf = readFile(kResolvConfFile); conf.ok()) {
    // Added one by one so that a domain already found in the DHCP file is not stored twice.
    for (const std::string& d : resolvDomains(conf.value())) {
      addDomain(names.domains, d);
    }
  }
  return names;
}

}  // namespace kelod
