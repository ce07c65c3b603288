#include "supervisor/reload.h"

#include <chrono>
#include <thread>

#include "cache/cache.h"
#include "cache/info.h"
#include "core/diag.h"
#include "core/fs.h"
#include "identity/binding.h"
#include "identity/probes.h"
#include "supervisor/launch.h"
#include "supervisor/paths.h"
#include "supervisor/process.h"

namespace kelod {
namespace {

constexpr auto kRelaunchPause = std::chrono::milliseconds(500);

std::string sideFileFor(const std::string& pkgPath) {
  auto slash = pkgPath.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : pkgPath.substr(0, slash);
  return dir + "/" + kMd5Name;
}

}  // namespace

Error hotReload(state& st, const std::string& pkgPath) {
  Result<pluginInfo> info = queryPluginInfo(st.arch);
  if (!info.ok()) return Error::wrap("query API", info.error());
  const pluginInfo& remote = info.value();
  Result<std::string> local = md5sumFile(pkgPath);
  std::string localMD5 = local.ok() ? local.value() : "";
  if (localMD5 == remote.MD5) {
    diag("kelod: cache already up-to-date (md5=" + remote.MD5 + ")");
  } else {
    diag("kelod: cache outdated (local=" + localMD5 + " remote=" + remote.MD5 +
         "), downloading");
    if (Error err = downloadToCache(remote, pkgPath, sideFileFor(pkgPath))) {
      return Error::wrap("download", err);
    }
  }
  killByPattern(kPluginPattern);
  std::this_thread::sleep_for(kRelaunchPause);
  return startKeloplugin(st);
}

Error resetToInitialState(state& st) {
  stopByPattern(kPluginPattern);
  removeFile(kSerialFile);
  removeAll(kWorkDir);
  removeFile(cachedActivatePath(st.pkgDir));
  removeFile(kPidFile);
  removeFile(kWhoamiFile);
  writeNarvoCompat(st.arch, st.sn.empty() ? kZeroMAC : st.sn);
  return startKeloplugin(st);
}

}  // namespace kelod
