#pragma once
#include <string>
#include <string_view>

namespace kelod {

// Device identity probes. None fails: each answers the empty text when it
// finds nothing usable, and none writes a diagnostic. Results are never
// normalised.

// `uname -m`, trimmed. Main thread, once at start.
std::string detectArch();
// The first usable MAC of lan1, br-lan, br0, then of every interface under
// /sys/class/net but "lo" in ascending name order. Main thread, at start.
std::string detectSN();
// The src of the first default route that has one, else the first IPv4
// address of lan1, br-lan, br0. Main thread, at start.
std::string detectLANIP();
// The first usable MAC of lan1, br-lan, eth0, enp0s1, else the word after
// "link/ether " in `ip -o link show lan1`. Any thread.
std::string detectLANMAC();

// Writes the serial file and the model file ("openwrt-" + arch); every
// failure is ignored.
void writeNarvoCompat(const std::string& arch, const std::string& sn);

// Pure parsers of the tools' output.
// The field after the first "src" of the first "default" line that has one.
std::string defaultRouteSrc(std::string_view ipRouteOutput);
// The text between the first "inet " and the next "/".
std::string inetAddress(std::string_view ipAddrOutput);
// The text between the first "link/ether " and the next blank.
std::string linkEther(std::string_view ipLinkOutput);
// The trimmed address-file content when it is neither empty nor the zero MAC.
std::string usableMAC(std::string_view addressFile);

}  // namespace kelod
