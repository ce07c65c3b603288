// The status snapshot: what "/api" answers, built afresh for every request.
#include "statuspage/snapshot.h"

#include <unistd.h>

#include "core/fs.h"
#include "core/local_time.h"
#include "core/state.h"
#include "core/strings.h"
#include "identity/binding.h"
#include "identity/probes.h"
#include "supervisor/paths.h"
#include "supervisor/process.h"

namespace kelod {

std::string lastVersionLine(std::string_view conf, std::string version) {
  constexpr std::string_view kVersionKey = "version=";
  for (std::string_view line : splitAll(conf, '\n')) {
    if (line.substr(0, kVersionKey.size()) == kVersionKey) {
      version = std::string(line.substr(kVersionKey.size()));
    }
  }
  return version;
}

std::string clockTime() { return localTimeText("%H:%M:%S"); }

statusSnapshot state::snapshot() const {
  snapshotFields f = copyVolatile();
  long pid = findPID(kPluginPattern);
  if (pid <= 0) pid = f.kelopluginPID;
  std::string ver = f.ver;
  if (pid > 0) {
    if (Result<std::string> conf = readFile(kPluginConf); conf.ok()) {
      ver = lastVersionLine(conf.value(), std::move(ver));
    }
  }
  std::string mac = detectLANMAC();
  bindingResult binding = bindingStatus(mac, mac, f.pkgDir);
  return {
      {"arch", f.arch},
      {"bound", binding.bound},
      {"kelod_pid", static_cast<long long>(::getpid())},
      {"kelod_running", true},
      {"keloplugin_pid", static_cast<long long>(pid)},
      {"lan_ip", f.lanIP},
      {"msg", f.msg},
      {"running", pid > 0},
      {"sn", binding.serial.empty() ? mac : binding.serial},
      {"starting", !(pid > 0)},
      {"timestamp", clockTime()},
      {"ver", ver},
  };
}

}  // namespace kelod
