#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/state.h"
#include "identity/binding.h"

namespace kelod {

// One value of the status snapshot: a boolean, an integer or a text.
using snapshotValue = std::variant<bool, long long, std::string>;
// The status snapshot, keys in ascending byte order.
using statusSnapshot = std::map<std::string, snapshotValue>;

// What one snapshot is built from: the record's copy and what this request
// looked up, read and probed.
struct snapshotInputs {
  snapshotFields copied;            // taken under the record's lock
  long foundPID = 0;                // the process lookup's pid, 0 for none
  std::optional<std::string> conf;  // the plug-in configuration, when read
  std::string lanMAC;               // empty when none was found
  bindingResult binding;
  long long selfPID = 0;  // the daemon's own pid
  std::string timestamp;  // "HH:MM:SS"
};

// The plug-in pid a snapshot shows: the one the lookup found, else that of
// the last launch (0 before the first). Pure.
long shownPluginPID(long foundPID, long launchedPID);

// Copies st's fields under its lock once; then, without the lock, looks the
// plug-in up, reads its configuration when a pid is shown, probes the LAN
// MAC and the binding status, and reads the pid and the time. Any thread.
snapshotInputs gatherSnapshot(const state& st);

// The twelve keys of the snapshot. Pure.
statusSnapshot buildSnapshot(const snapshotInputs& in);

// The status snapshot of st, built afresh: gather, then build. Any thread.
statusSnapshot snapshot(const state& st);

// The version named by the last line of a plug-in configuration that begins
// with "version=": the rest of that line, untrimmed. Without such a line,
// version unchanged. Pure.
std::string lastVersionLine(std::string_view conf, std::string version);

// The local wall-clock time as "HH:MM:SS". Any thread.
std::string clockTime();

}  // namespace kelod
