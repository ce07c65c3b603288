#include "statuspage/neighbours.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

namespace kelod {
namespace {

// Appends one route attribute of type with value, padded as the kernel
// pads it.
void appendAttr(std::string& out, unsigned short type, std::string_view value) {
  rtattr attr = {};
  attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(value.size()));
  attr.rta_type = type;
  out.append(reinterpret_cast<const char*>(&attr), sizeof attr);
  out.append(value);
  out.append(RTA_SPACE(value.size()) - RTA_LENGTH(value.size()), '\0');
}

// One netlink message of type with payload, padded to the next message.
std::string message(unsigned short type, std::string_view payload) {
  nlmsghdr h = {};
  h.nlmsg_len = static_cast<unsigned>(NLMSG_LENGTH(payload.size()));
  h.nlmsg_type = type;
  h.nlmsg_flags = NLM_F_MULTI;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(payload);
  out.append(NLMSG_SPACE(payload.size()) - NLMSG_LENGTH(payload.size()), '\0');
  return out;
}

// The address text ip in network order: 4 bytes for IPv4, 16 for IPv6.
std::string addressBytes(const std::string& ip) {
  unsigned char buf[16];
  bool v6 = ip.find(':') != std::string::npos;
  EXPECT_EQ(::inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), buf), 1) << ip;
  return std::string(reinterpret_cast<char*>(buf), v6 ? 16 : 4);
}

// An RTM_NEWNEIGH message as the kernel sends it in a dump: dst ("" for
// none) resolved to the link-layer bytes lladdr (nullptr for none) in state.
std::string neighMessage(const std::string& dst, const char* lladdr,
                         unsigned state, unsigned char family = 0) {
  ndmsg nd = {};
  nd.ndm_family = family != 0 ? family
                  : dst.find(':') != std::string::npos ? AF_INET6
                                                       : AF_INET;
  nd.ndm_ifindex = 3;
  nd.ndm_state = static_cast<unsigned short>(state);
  nd.ndm_type = RTN_UNICAST;
  std::string payload(reinterpret_cast<const char*>(&nd), sizeof nd);
  payload.append(NLMSG_ALIGN(sizeof nd) - sizeof nd, '\0');
  if (!dst.empty()) appendAttr(payload, NDA_DST, addressBytes(dst));
  if (lladdr != nullptr) {
    appendAttr(payload, NDA_LLADDR, std::string_view(lladdr, 6));
  }
  appendAttr(payload, NDA_PROBES, std::string(4, '\0'));
  return message(RTM_NEWNEIGH, payload);
}

// The end of a dump, or an error reply, carrying the negated errno.
std::string endMessage(unsigned short type, int error) {
  return message(type, std::string_view(reinterpret_cast<const char*>(&error),
                                        sizeof error));
}

constexpr char kMacA[] = "\x02\x4b\x45\x4c\x4f\x0a";
constexpr char kMacB[] = "\x02\x4b\x45\x4c\x4f\x0b";
constexpr char kZeroMac[] = "\0\0\0\0\0\0";

// An entry as the parser reports it: "address mac".
std::string entryText(const neighbour& n) {
  char text[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(n.family, n.addr.data(), text, sizeof text);
  return std::string(text) + " " + n.mac;
}

TEST(Neighbours, ParsesTheResolvedEntriesOfADump) {
  const std::string a4 = neighMessage("192.168.1.10", kMacA, NUD_REACHABLE);
  const std::string a6 = neighMessage("fd00:1::a1", kMacA, NUD_STALE);
  const std::string b6 = neighMessage("fd00:1::b1", kMacB, NUD_DELAY);
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> known;
    bool done;
    int err;
  } cases[] = {
      {"one of each family", a4 + a6, {"192.168.1.10 02:4b:45:4c:4f:0a",
                                       "fd00:1::a1 02:4b:45:4c:4f:0a"},
       false, 0},
      {"the end of the dump",
       b6 + endMessage(NLMSG_DONE, 0) + a4,  // nothing after the end counts
       {"fd00:1::b1 02:4b:45:4c:4f:0b"}, true, 0},
      {"an error reply", endMessage(NLMSG_ERROR, -EPERM), {}, true, EPERM},
      {"a dump that ends in error", a4 + endMessage(NLMSG_DONE, -EINTR),
       {"192.168.1.10 02:4b:45:4c:4f:0a"}, true, EINTR},
      {"probed and set by hand",
       neighMessage("192.168.1.11", kMacB, NUD_PROBE) +
           neighMessage("192.168.1.12", kMacA, NUD_PERMANENT),
       {"192.168.1.11 02:4b:45:4c:4f:0b", "192.168.1.12 02:4b:45:4c:4f:0a"},
       false, 0},
      {"not resolved: failed, incomplete, none, no ARP",
       neighMessage("192.168.1.20", kMacA, NUD_FAILED) +
           neighMessage("fd00:1::20", nullptr, NUD_INCOMPLETE) +
           neighMessage("fd00:1::21", kMacA, NUD_INCOMPLETE) +
           neighMessage("192.168.1.21", kMacA, NUD_NONE) +
           neighMessage("224.0.0.1", kMacA, NUD_NOARP) + a6,
       {"fd00:1::a1 02:4b:45:4c:4f:0a"}, false, 0},
      {"no link-layer address, or all zeros",
       neighMessage("192.168.1.30", nullptr, NUD_REACHABLE) +
           neighMessage("192.168.1.31", kZeroMac, NUD_STALE) + a4,
       {"192.168.1.10 02:4b:45:4c:4f:0a"}, false, 0},
      {"no address, or one of another family",
       neighMessage("", kMacA, NUD_REACHABLE) +
           neighMessage("192.168.1.40", kMacA, NUD_REACHABLE, AF_BRIDGE) +
           neighMessage("192.168.1.41", kMacA, NUD_REACHABLE, AF_INET6),
       {}, false, 0},
      {"other messages are skipped",
       message(RTM_NEWLINK, std::string(16, '\x01')) + a4 +
           message(NLMSG_NOOP, ""),
       {"192.168.1.10 02:4b:45:4c:4f:0a"}, false, 0},
      {"a message cut short ends the reading",
       a4 + a6.substr(0, a6.size() - 8), {"192.168.1.10 02:4b:45:4c:4f:0a"},
       false, 0},
      {"an attribute longer than its message",
       [] {
         std::string m = neighMessage("192.168.1.50", kMacA, NUD_REACHABLE);
         // The first attribute's length reaches past the message's end.
         size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ndmsg));
         unsigned short len = 200;
         std::memcpy(&m[at], &len, sizeof len);
         return m;
       }(),
       {}, false, 0},
      {"nothing", "", {}, false, 0},
  };
  for (const auto& c : cases) {
    neighbourPart part = parseNeighbours(c.bytes);
    std::vector<std::string> got;
    for (const auto& n : part.known) got.push_back(entryText(n));
    EXPECT_EQ(got, c.known) << c.name;
    EXPECT_EQ(part.done, c.done) << c.name;
    EXPECT_EQ(part.err, c.err) << c.name;
  }
}

// The real table of this machine (or of the namespace the tests run in):
// it can be read, and whatever it holds is well formed.
TEST(Neighbours, ReadsTheKernelsTable) {
  Result<std::vector<neighbour>> table = readNeighbours();
  ASSERT_TRUE(table.ok()) << table.error().message();
  for (const neighbour& n : table.value()) {
    EXPECT_TRUE(n.family == AF_INET || n.family == AF_INET6) << n.family;
    EXPECT_EQ(n.mac.size() % 3, 2u) << n.mac;
    EXPECT_NE(n.mac.find_first_not_of("0:"), std::string::npos) << n.mac;
  }
}

}  // namespace
}  // namespace kelod
