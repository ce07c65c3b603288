#include "supervisor/reload.h"

#include <signal.h>

#include <chrono>

#include "cache/cache.h"
#include "cache/info.h"
#include "core/diag.h"
#include "core/fs.h"
#include "core/paths.h"
#include "identity/probes.h"
#include "supervisor/launch.h"
#include "supervisor/process.h"

namespace kelod {
namespace {

constexpr auto kReloadPause = std::chrono::milliseconds(500);

// Stops the running plug-in with sig before a relaunch, waiting at least
// minWait. When it cannot tell
// whether the plug-in is gone, nothing more happens: the launch would empty
// the work directory under a plug-in that may still run and start a twin.
// The flag that asked for the action is put back, so that the next health
// check tries again rather than forgetting what the cloud asked for.
Error stopForRelaunch(int sig, const char* flag,
                      std::chrono::milliseconds minWait = {}) {
  Error err = stopByPattern(kPluginPattern, sig, minWait);
  if (!err) return {};
  // Best effort: without the flag the action is only not tried again.
  (void)writeFile(flag, "", 0644);
  return Error::wrap("stop keloplugin", err);
}

}  // namespace

Error hotReload(state& st) {
  Result<cacheCheck> check = checkCache(st.arch, st.paths.package);
  if (!check.ok()) return Error::wrap("query API", check.error());
  const cacheCheck& c = check.value();
  if (c.current()) {
    diag("kelod: cache already up-to-date (md5=" + c.remote.MD5 + ")");
  } else {
    diag("kelod: cache outdated (local=" + c.local.value_or("") +
         " remote=" + c.remote.MD5 + "), downloading");
    Error err = downloadToCache(c.remote, st.paths.package, st.paths.md5File);
    if (err) return Error::wrap("download", err);
  }
  // SIGTERM, then at least 500 ms (what the plug-in started, its sockets,
  // get that long to close even when it exits at once) and until the old
  // plug-in is gone, SIGKILL at about 3 s for what is left of it: the launch
  // empties the work directory and starts the new one, which must never run
  // beside the old.
  if (Error err = stopForRelaunch(SIGTERM, kUpdateFlag, kReloadPause)) {
    return err;
  }
  return startKeloplugin(st);
}

Error resetToInitialState(state& st) {
  if (Error err = stopForRelaunch(SIGINT, kUninstallFlag)) return err;
  removeFile(kSerialFile);
  removeAll(kWorkDir);
  removeFile(st.paths.cachedActivate);
  removeFile(kPidFile);
  removeFile(kWhoamiFile);
  writeNarvoCompat(st.arch, st.sn.empty() ? kZeroMAC : st.sn);
  return startKeloplugin(st);
}

}  // namespace kelod
