// The status snapshot: what "/api" answers, built afresh for every request.
#include "statuspage/snapshot.h"

#include <unistd.h>

#include "core/fs.h"
#include "core/local_time.h"
#include "core/paths.h"
#include "core/strings.h"
#include "identity/probes.h"
#include "supervisor/process.h"

namespace kelod {

std::string lastVersionLine(std::string_view conf, std::string version) {
  constexpr std::string_view kVersionKey = "version=";
  for (std::string_view line : splitAll(conf, '\n')) {
    // substr clips at the end of the line, so a line shorter than the key just compares unequal.
    if (line.substr(0, kVersionKey.size()) == kVersionKey) {
      // Each match replaces the one before, even with nothing: "version=1\nversion=" yields an
      // empty version.
      version = std::string(line.substr(kVersionKey.size()));
    }
  }
  return version;
}

std::string clockTime() { return localTimeText("%H:%M:%S"); }

long shownPluginPID(long foundPID, long launchedPID) {
  return foundPID > 0 ? foundPID : launchedPID;
}

snapshotInputs gatherSnapshot(const state& st) {
  snapshotInputs in;
  // The one access to the record; the slower lookups below work beside this copy and do not hold
  // its lock.
  in.copied = st.copyVolatile();
  // A lookup that could not run shows the pid of the last launch, as when
  // it finds none.
  Result<long> found = findPluginPID();
  in.foundPID = found.ok() ? found.value() : 0;
  // The same rule on the same two pids as in buildSnapshot, so the file is read exactly when its
  // version could be shown. If reading fails, conf stays unset and the copied version stands.
  if (shownPluginPID(in.foundPID, in.copied.kelopluginPID) > 0) {
    if (Result<std::string> conf = readFile(kPluginConf); conf.ok()) {
      in.conf = std::move(conf.value());
    }
  }
  in.lanMAC = detectLANMAC();
  // Needs the MAC probed just above.
  in.binding = bindingStatus(in.lanMAC, in.lanMAC, st.paths);
  in.selfPID = ::getpid();
  in.timestamp = clockTime();
  return in;
}

statusSnapshot buildSnapshot(const snapshotInputs& in) {
  const snapshotFields& f = in.copied;
  long pid = shownPluginPID(in.foundPID, f.kelopluginPID);
  std::string ver = f.ver;
  // Without a pid the copied version is kept, whatever conf holds.
  if (pid > 0 && in.conf) ver = lastVersionLine(*in.conf, std::move(ver));
  const std::string& serial = in.binding.serial;
  // "running" and "starting" come from one pid, so exactly one of them is true. "sn" is empty only
  // when both the serial and the LAN MAC are.
  return {
      {"arch", f.arch},
      {"bound", in.binding.bound},
      {"kelod_pid", in.selfPID},
      {"kelod_running", true},
      {"keloplugin_pid", static_cast<long long>(pid)},
      {"lan_ip", f.lanIP},
      {"msg", f.msg},
      {"running", pid > 0},
      {"sn", serial.empty() ? in.lanMAC : serial},
      {"starting", !(pid > 0)},
      {"timestamp", in.timestamp},
      {"ver", ver},
  };
}

statusSnapshot snapshot(const state& st) {
  return buildSnapshot(gatherSnapshot(st));
}

}  // namespace kelod
