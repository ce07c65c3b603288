#include "statuspage/host_check.h"

#include <gtest/gtest.h>

namespace kelod {
namespace {

TEST(HostAllowed, LanNamesAndAddressesOnly) {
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
    EXPECT_EQ(hostAllowed(c.host, "my.router.example.com\n"), c.allowed)
        << c.host;
  }
  // Without a name of its own, a dotted name outside the local domains is
  // refused.
  EXPECT_FALSE(hostAllowed("my.router.example.com", ""));
}

}  // namespace
}  // namespace kelod
