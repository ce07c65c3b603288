#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kelod {

// An address on one of the router's links that the kernel has resolved to
// the link-layer address of the device holding it (by ARP for IPv4, by
// neighbour discovery for IPv6).
struct neighbour {
  int family = 0;                  // AF_INET or AF_INET6
  std::array<uint8_t, 16> addr{};  // network order; IPv4 in the first 4
  std::string mac;                 // lower-case hex pairs: "02:4b:45:4c:4f:0a"
};

// What one datagram of a neighbour-table dump tells.
struct neighbourPart {
  // The entries that name a device: resolved (not failed, not still being
  // resolved) and with a link-layer address that is not all zeros.
  std::vector<neighbour> known;
  bool done = false;  // the dump ends in this datagram (or failed in it)
  int err = 0;        // the errno of the kernel's error reply, else 0
};

// Reads the netlink messages of one datagram of an RTM_GETNEIGH dump. Other
// message types are skipped, and a message cut short ends the reading. Pure.
neighbourPart parseNeighbours(std::string_view bytes);

// The known entries of the kernel's neighbour table, both families, read by
// one netlink dump. Any thread.
Result<std::vector<neighbour>> readNeighbours();

}  // namespace kelod
