#pragma once
#include <string>

#include "cache/info.h"
#include "core/error.h"
#include "core/state.h"

namespace kelod {

// The 32-character lower-case hex MD5 of a file, streamed.
Result<std::string> md5sumFile(const std::string& path);

// Downloads info.URL into pkgPath + ".tmp", verifies it against info.MD5,
// renames it onto pkgPath and writes info.MD5 to md5Path. At most one runs at
// a time (later callers wait). Any thread.
Error downloadToCache(const pluginInfo& info, const std::string& pkgPath,
                      const std::string& md5Path);

// Queries the service afresh and downloads what it names.
Error downloadPlugin(const state& st, const std::string& pkgPath,
                     const std::string& md5Path);

// Makes sure a package matching the service's MD5 lies at pkgPath.
// Supervision task.
Error ensurePlugin(const state& st, const std::string& cacheDir,
                   const std::string& pkgPath, const std::string& md5Path);

// The hourly refresh: downloads the package the service names when it
// differs from the cached one; reports on standard error only. Its own task.
void checkAndUpdate(const state& st, const std::string& pkgPath,
                    const std::string& md5Path);

}  // namespace kelod
