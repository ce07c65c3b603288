#include "identity/probes.h"

#include <initializer_list>

#include "core/fs.h"
#include "core/paths.h"
#include "core/strings.h"
#include "identity/probe_env.h"

namespace kelod {
namespace {

constexpr char kModelPrefix[] = "openwrt-";
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// The usable MAC of one interface, or the empty text when its address file
// can't be read or holds none.
std::string interfaceMAC(const probeEnv& env, std::string_view name) {
  auto content = readFile(joinPath({env.netDir, name, "address"}));
  if (!content.ok()) return "";
  return usableMAC(content.value());
}

// The first usable MAC among names, in their order.
std::string firstMAC(const probeEnv& env,
                     std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::string mac = interfaceMAC(env, name);
    if (!mac.empty()) return mac;
  }
  return "";
}

// The first usable MAC of every interface but "lo", by ascending name.
std::string scanMAC(const probeEnv& env) {
  auto names = listDir(env.netDir);
  if (!names.ok()) return "";
  for (const std::string& name : names.value()) {
    if (name == "lo") continue;
    std::string mac = interfaceMAC(env, name);
    if (!mac.empty()) return mac;
  }
  return "";
}

// The text between the first `marker` and the next `end` after it; empty
// when either is missing.
std::string between(std::string_view s, std::string_view marker, char end) {
  auto start = s.find(marker);
  if (start == std::string_view::npos) return "";
  s.remove_prefix(start + marker.size());
  auto stop = s.find(end);
  if (stop == std::string_view::npos) return "";
  return std::string(s.substr(0, stop));
}

}  // namespace

std::string defaultRouteSrc(std::string_view ipRouteOutput) {
  for (std::string_view line : splitAll(ipRouteOutput, '\n')) {
    if (!line.starts_with("default")) continue;
    auto fields = splitFields(line);
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
      if (fields[i] == "src") return std::string(fields[i + 1]);
    }
  }
  return "";
}

std::string inetAddress(std::string_view ipAddrOutput) {
  return between(ipAddrOutput, "inet ", '/');
}

std::string linkEther(std::string_view ipLinkOutput) {
  return between(ipLinkOutput, "link/ether ", ' ');
}

std::string usableMAC(std::string_view addressFile) {
  std::string_view mac = trimSpace(addressFile);
  if (mac.empty() || mac == kZeroMAC) return "";
  return std::string(mac);
}

const probeEnv& systemProbeEnv() {
  static const probeEnv env{
      kNetClassDir,
      [](const std::vector<std::string>& argv) {
        return runCapture(argv, false);
      },
  };
  return env;
}

std::string detectArch(const probeEnv& env) {
  // Whatever was captured counts, even from a tool that failed.
  return std::string(trimSpace(env.run({"uname", "-m"}).output));
}

std::string detectSN(const probeEnv& env) {
  std::string mac = firstMAC(env, {"lan1", "br-lan", "br0"});
  if (!mac.empty()) return mac;
  return scanMAC(env);
}

std::string detectLANIP(const probeEnv& env) {
  std::string ip =
      defaultRouteSrc(env.run({"ip", "-4", "route", "show"}).output);
  if (!ip.empty()) return ip;
  for (const char* name : {"lan1", "br-lan", "br0"}) {
    ip = inetAddress(env.run({"ip", "-4", "addr", "show", name}).output);
    if (!ip.empty()) return ip;
  }
  return "";
}

std::string detectLANMAC(const probeEnv& env) {
  std::string mac = firstMAC(env, {"lan1", "br-lan", "eth0", "enp0s1"});
  if (!mac.empty()) return mac;
  runResult r = env.run({"ip", "-o", "link", "show", "lan1"});
  if (r.err) return "";
  // Taken as printed: the zero-MAC rule applies to address files only.
  return linkEther(r.output);
}

std::string detectArch() { return detectArch(systemProbeEnv()); }
std::string detectSN() { return detectSN(systemProbeEnv()); }
std::string detectLANIP() { return detectLANIP(systemProbeEnv()); }
std::string detectLANMAC() { return detectLANMAC(systemProbeEnv()); }

void writeNarvoCompat(const std::string& arch, const std::string& sn) {
  // Best effort: each step is tried whatever became of the one before.
  (void)mkdirAll(kSerialDir, kDirMode);
  (void)writeFile(kSerialFile, sn, kFileMode);
  (void)mkdirAll(kModelDir, kDirMode);
  (void)writeFile(kModelFile, kModelPrefix + arch, kFileMode);
}

}  // namespace kelod
