#include "statuspage/neighbours.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/unique_fd.h"

namespace kelod {
namespace {

// States in which an entry holds the link-layer address that the device
// itself answered with (or that was set by hand). INCOMPLETE and FAILED
// have none yet, or none that works; NOARP entries (multicast, links
// without neighbours) were never resolved from a device.
constexpr unsigned kResolved =
    NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;

// A kernel dump fills datagrams up to the size of the reader's buffer, at
// most 32 KiB.
constexpr size_t kDumpBuffer = 32 * 1024;

// Copies a T from bytes at offset at, where the bytes may be unaligned;
// false when they end before it does.
template <typename T>
bool readAt(std::string_view bytes, size_t at, T& out) {
  if (at > bytes.size() || bytes.size() - at < sizeof out) return false;
  std::memcpy(&out, bytes.data() + at, sizeof out);
  return true;
}

std::string macText(std::string_view lladdr) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : lladdr) {
    auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out += ':';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// The entry of one RTM_NEWNEIGH message, given its payload (an ndmsg and
// its attributes), when it names a device.
std::optional<neighbour> knownNeighbour(std::string_view payload) {
  ndmsg nd;
  if (!readAt(payload, 0, nd) || (nd.ndm_state & kResolved) == 0) {
    return std::nullopt;
  }
  if (nd.ndm_family != AF_INET && nd.ndm_family != AF_INET6) {
    return std::nullopt;
  }
  size_t addrLen = nd.ndm_family == AF_INET ? 4 : 16;
  std::string_view dst, lladdr;
  for (size_t at = NLMSG_ALIGN(sizeof nd);;) {
    rtattr attr;
    if (!readAt(payload, at, attr) || attr.rta_len < sizeof attr ||
        attr.rta_len > payload.size() - at) {
      break;
    }
    std::string_view value =
        payload.substr(at + RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0));
    if (attr.rta_type == NDA_DST) dst = value;
    if (attr.rta_type == NDA_LLADDR) lladdr = value;
    at += RTA_ALIGN(attr.rta_len);
  }
  if (dst.size() != addrLen ||
      lladdr.find_first_not_of('\0') == std::string_view::npos) {
    return std::nullopt;
  }
  neighbour n;
  n.family = nd.ndm_family;
  std::memcpy(n.addr.data(), dst.data(), addrLen);
  n.mac = macText(lladdr);
  return n;
}

}  // namespace

neighbourPart parseNeighbours(std::string_view bytes) {
  neighbourPart part;
  for (size_t at = 0;;) {
    nlmsghdr h;
    if (!readAt(bytes, at, h) || h.nlmsg_len < sizeof h ||
        h.nlmsg_len > bytes.size() - at) {
      break;
    }
    std::string_view payload =
        bytes.substr(at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) {
      // Both start with the negated errno (0 for a plain end or an ack).
      int error = 0;
      if (readAt(payload, 0, error) && error < 0) part.err = -error;
      part.done = true;
      break;
    }
    if (h.nlmsg_type == RTM_NEWNEIGH) {
      if (auto n = knownNeighbour(payload)) part.known.push_back(*n);
    }
    at += NLMSG_ALIGN(h.nlmsg_len);
  }
  return part;
}

Result<std::vector<neighbour>> readNeighbours() {
  uniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return Error::sys("neighbour table: socket", "", errno);
  // The kernel answers at once; the bound only guards the accepting thread.
  timeval tv = {1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr h;
    ndmsg nd;
  } req = {};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.nd);
  req.h.nlmsg_type = RTM_GETNEIGH;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.nd.ndm_family = AF_UNSPEC;  // ARP and neighbour discovery both
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, req.h.nlmsg_len, 0,
               reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Error::sys("neighbour table: send", "", errno);
  }
  std::vector<neighbour> all;
  std::string buf(kDumpBuffer, '\0');
  for (;;) {
    // MSG_TRUNC: the datagram's whole length, even when it did not fit.
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::sys("neighbour table: recv", "", errno);
    if (static_cast<size_t>(n) > buf.size()) {
      return Error::make("neighbour table: recv: reply cut short");
    }
    neighbourPart part =
        parseNeighbours(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (part.err != 0) return Error::sys("neighbour table", "", part.err);
    all.insert(all.end(), part.known.begin(), part.known.end());
    if (part.done) return all;
    if (n == 0) return Error::make("neighbour table: recv: no end of dump");
  }
}

}  // namespace kelod
