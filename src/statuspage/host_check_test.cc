/*
 * Checks the Host decision and both configuration parsers against tables of literal input, so no
 * file of the machine running the tests matters. One table pairs header values with verdicts for a
 * fixed set of own names; the other pairs a parser and its text with the exact domains expected.
 * Each row stands alone, and a failed expectation prints its host or case name and lets the
 * remaining rows run.
 */
#include "statuspage/host_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelod {
namespace {

TEST(HostAllowed, LanNamesAndAddressesOnly) {
  // The host name ends in a newline to check that hostAllowed trims it before comparing. The
  // domains are already in cleaned form, because hostAllowed compares them as they stand.
  const routerNames own = {"my.router.example.com\n", {"home", "corp.example"}};
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      // Addresses, with and without a port.
      {"192.168.1.1", true},
      {"192.168.1.1:7615", true},
      {"10.0.2.15:80", true},
      {"[::1]", true},
      {"[::1]:7615", true},
      {"[fe80::1%25br-lan]:7615", true},
      {"[fd00::1]", true},
      // Names of the LAN.
      {"localhost", true},
      {"localhost:7615", true},
      {"LocalHost.", true},
      {"openwrt", true},
      {"kelo-router:7615", true},
      {"router.lan", true},
      {"Router.LAN:7615", true},
      {"router.lan.", true},
      {"printer.local", true},
      {"gw.home.arpa:8080", true},
      {"box.internal", true},
      {"box.localdomain", true},
      {"my.router.example.com", true},  // the router's own name, below
      {"MY.Router.example.com:7615", true},
      // Everything else: a site that points its own name at the router.
      {"evil.example", false},
      {"evil.example:7615", false},
      {"router.lan.evil.example", false},
      {"lan", true},  // one label
      {"x.lan.com", false},
      {"evil-lan", true},  // one label
      {"evillan.com", false},
      {"1.2.3", false},
      {"192.168.1.1.evil.example", false},
      {"router.example.com", false},
      // The router's own LAN domains (DHCP's "home", a searched domain).
      {"printer.home", true},
      {"Printer.HOME.:7615", true},
      {"nas.corp.example", true},
      {"a.b.corp.example", true},
      {"home", true},  // one label
      {"evilhome.com", false},
      {"printer.home.evil.example", false},
      {"corp.example", false},  // the domain itself names no device
      {"xcorp.example", false},
      // Malformed.
      {"", false},
      {":7615", false},
      {"router:", false},
      {"router:76155", false},
      {"router:x", false},
      {"router:7615:1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[evil.example]", false},
      {"::1", false},
      {"router..lan", false},
      {".lan", false},
      {"router/x.lan", false},
      {"router lan", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostAllowed(c.host, own), c.allowed) << c.host;
  }
  // Without names of its own, a dotted name outside the local domains is
  // refused.
  for (const char* host : {"my.router.example.com", "printer.home"}) {
    // Both names are allowed in the table above, the first through own.host and the second through
    // the domain "home". Refusing them here shows that those entries made the difference, and that
    // an empty host name matches nothing.
    EXPECT_FALSE(hostAllowed(host, routerNames{})) << host;
  }
}

TEST(RouterNames, DomainsFromDhcpAndResolver) {
  const struct {
    const char* name;
    // Both parsers have this signature, so a single table and loop serve them.
    std::vector<std::string> (*parse)(std::string_view);
    const char* text;
    // In order of first appearance, since the vectors are compared element by element. In the row
    // with comments, "Corp.Example" comes first in lower case, the later "corp.example" adds
    // nothing, and "# trailing" ends the list after "b.example".
    std::vector<std::string> domains;
  } cases[] = {
      {"OpenWrt's dhcp file", dhcpDomains,
       "config dnsmasq\n"
       "\toption domainneeded '1'\n"
       "\toption local '/home/'\n"
       "\toption domain 'Home'\n"
       "\nconfig dhcp 'lan'\n"
       "\toption interface 'lan'\n",
       {"home"}},
      {"only dnsmasq sections, any quoting", dhcpDomains,
       "config dhcp 'lan'\n\toption domain 'not.this'\n"
       "config 'dnsmasq' 'main'\n\toption 'domain' \"corp.example.\"\n"
       "config dnsmasq\n  option domain lan\n",
       {"corp.example", "lan"}},
      {"malformed domains left out", dhcpDomains,
       "config dnsmasq\n\toption domain 'a b'\n\toption domain ''\n"
       "\toption domain 'x..y'\n\toption domain '.ok.example'\n",
       {"ok.example"}},
      {"no domain", dhcpDomains, "config dnsmasq\n\toption port '53'\n",
       {}},
      {"OpenWrt's resolv.conf", resolvDomains,
       "search home\nnameserver 127.0.0.1\nnameserver ::1\n", {"home"}},
      {"search and domain, comments", resolvDomains,
       "# search commented.out\ndomain Corp.Example\n"
       "search a.example corp.example b.example # trailing\n",
       {"corp.example", "a.example", "b.example"}},
      {"nothing", resolvDomains, "", {}},
  };
  for (const auto& c : cases) {
    // An empty expected list also proves that nothing was added, as for the dnsmasq section that
    // sets only a port.
    EXPECT_EQ(c.parse(c.text), c.domains) << c.name;
  }
}

}  // namespace
}  // namespace kelod
