#include "supervisor/reload.h"

#include <chrono>
#include <thread>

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

constexpr auto kRelaunchPause = std::chrono::milliseconds(500);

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
  killByPattern(kPluginPattern);
  std::this_thread::sleep_for(kRelaunchPause);
  return startKeloplugin(st);
}

Error resetToInitialState(state& st) {
  stopByPattern(kPluginPattern);
  removeFile(kSerialFile);
  removeAll(kWorkDir);
  removeFile(st.paths.cachedActivate);
  removeFile(kPidFile);
  removeFile(kWhoamiFile);
  writeNarvoCompat(st.arch, st.sn.empty() ? kZeroMAC : st.sn);
  return startKeloplugin(st);
}

}  // namespace kelod
