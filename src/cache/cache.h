#pragma once
#include <optional>
#include <string>

#include "cache/info.h"
#include "core/error.h"

namespace kelod {

// The 32-character lower-case hex MD5 of a file, streamed.
Result<std::string> md5sumFile(const std::string& path);

// Downloads info.URL into pkgPath + ".tmp", verifies it against info.MD5,
// renames it onto pkgPath and writes info.MD5 to md5Path. At most one runs at
// a time (later callers wait). Any thread.
Error downloadToCache(const pluginInfo& info, const std::string& pkgPath,
                      const std::string& md5Path);

// How the cached package compares with the one the service names now.
struct cacheCheck {
  pluginInfo remote;
  // The cached package's MD5 text; nullopt when it can't be hashed.
  std::optional<std::string> local;
  // Whether the cached package is the one the service names.
  bool current() const { return local && *local == remote.MD5; }
};

// Queries the service for arch and hashes the package at pkgPath: the first
// steps of every refresh of the cache, whose caller then reports in its own
// words and downloads remote when the package is not current. Fails only
// when the query fails, with the query's error. Any thread.
Result<cacheCheck> checkCache(const std::string& arch,
                              const std::string& pkgPath);

// Queries the service for arch afresh and downloads what it names.
Error downloadPlugin(const std::string& arch, const std::string& pkgPath,
                     const std::string& md5Path);

// Makes sure a package matching the service's MD5 for arch lies at pkgPath.
// Supervision task.
Error ensurePlugin(const std::string& arch, const std::string& cacheDir,
                   const std::string& pkgPath, const std::string& md5Path);

// The hourly refresh: downloads the package the service names for arch when
// it differs from the cached one; reports on standard error only. Its own
// task.
void checkAndUpdate(const std::string& arch, const std::string& pkgPath,
                    const std::string& md5Path);

}  // namespace kelod
