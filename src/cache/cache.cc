/*
 * Keeps one package file in step with the MD5 the service names. Both refreshes, the one that
 * returns an error and the hourly one that only logs, start in checkCache, and a mismatch leads to
 * downloadToCache, where one lock covers fetch, hash, rename and side file together. The package
 * path changes only by the rename, so a failure before it leaves the old package in place. Whether
 * the cache is current is decided by hashing the package, not by reading the side file.
 */
#include "cache/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "cache/http_client.h"
#include "core/diag.h"
#include "core/fs.h"
#include "core/unique_fd.h"

namespace kelod {
namespace {

// Every download goes through the same download file beside the package, so
// only one may run at a time: the supervision task's and the hourly checks'
// downloads queue here.
std::mutex downloadMu;

// Streams url into a new download file at tmpPath. The file is created only
// once a 200 reply is known; a failed transfer closes and removes it.
Error fetchToFile(const std::string& url, const std::string& tmpPath) {
  uniqueFd fd;
  httpHandlers handlers;
  handlers.onReply = [&](long status) -> Error {
    if (status != 200) {
      return Error::make("download: HTTP " + std::to_string(status));
    }
    fd.reset(
        ::open(tmpPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return Error::sys("open", tmpPath, errno);
    return {};
  };
  handlers.onBody = [&](std::string_view piece) {
    return writeAll(fd.get(), piece, tmpPath);
  };
  httpResult res = httpGet(url, {}, handlers);
  // No descriptor means no 200 reply or a failed open. Returning before removeFile leaves an older
  // file at tmpPath untouched, for example after a 404.
  if (!fd) return res.err;
  // A failure to close is not reported: the digest reads the file back.
  (void)fd.close();
  if (res.err) removeFile(tmpPath);
  return res.err;
}

}  // namespace

Error downloadToCache(const pluginInfo& info, const std::string& pkgPath,
                      const std::string& md5Path) {
  std::lock_guard<std::mutex> lock(downloadMu);
  diag("kelod: downloading keloplugin from " + info.URL + " (md5=" + info.MD5 +
       ")");
  std::string tmpPath = pkgPath + ".tmp";
  if (Error err = fetchToFile(info.URL, tmpPath)) return err;

  // Hashing what was written also catches a body that ended early without a transfer error. The
  // comparison is of exact text, so an upper-case MD5 in info never matches.
  Result<std::string> got = md5sumFile(tmpPath);
  if (!got.ok() || got.value() != info.MD5) {
    removeFile(tmpPath);
    return Error::make("md5 mismatch: expected " + info.MD5 + ", got " +
                       (got.ok() ? got.value() : ""));
  }
  if (::rename(tmpPath.c_str(), pkgPath.c_str()) != 0) {
    // Saved first because removeFile may overwrite errno.
    int err = errno;
    removeFile(tmpPath);
    return Error::sys("rename", tmpPath + " " + pkgPath, err);
  }
  diag("kelod: keloplugin downloaded and cached (md5=" + info.MD5 + ")");
  // Comes after the rename, so an error here is returned with the new package already in place;
  // the next check hashes that package and needs no new download if the service still names it.
  return writeFile(md5Path, info.MD5, 0644);
}

Result<cacheCheck> checkCache(const std::string& arch,
                              const std::string& pkgPath) {
  Result<pluginInfo> info = queryPluginInfo(arch);
  if (!info.ok()) return info.error();
  cacheCheck c{info.value(), std::nullopt};
  if (Result<std::string> sum = md5sumFile(pkgPath); sum.ok()) {
    c.local = sum.value();
  }
  return c;
}

Error downloadPlugin(const std::string& arch, const std::string& pkgPath,
                     const std::string& md5Path) {
  Result<pluginInfo> info = queryPluginInfo(arch);
  if (!info.ok()) return Error::wrap("query plugin info", info.error());
  return downloadToCache(info.value(), pkgPath, md5Path);
}

Error ensurePlugin(const std::string& arch, const std::string& cacheDir,
                   const std::string& pkgPath, const std::string& md5Path) {
  if (Error err = mkdirAll(cacheDir, 0755)) return err;
  Result<cacheCheck> check = checkCache(arch, pkgPath);
  if (!check.ok()) return Error::wrap("query official API", check.error());
  const cacheCheck& c = check.value();
  if (c.current()) return {};
  if (!c.local) {
    diag("kelod: no local cache, downloading");
  } else {
    diag("kelod: local cache md5 mismatch (expected " + c.remote.MD5 +
         ", got " + *c.local + ", or tampered), re-downloading");
  }
  // Queries again instead of using c.remote, so a refresh from here costs two queries and fetches
  // what the second one names.
  return downloadPlugin(arch, pkgPath, md5Path);
}

void checkAndUpdate(const std::string& arch, const std::string& pkgPath,
                    const std::string& md5Path) {
  Result<cacheCheck> check = checkCache(arch, pkgPath);
  // A failed query ends the check without a log line.
  if (!check.ok() || check.value().current()) return;
  const cacheCheck& c = check.value();
  const std::string& remote = c.remote.MD5;
  diag("kelod: new version available (local=" + c.local.value_or("") +
       " remote=" + remote + "), updating cache");
  if (Error err = downloadToCache(c.remote, pkgPath, md5Path)) {
    diag("kelod: update download failed: " + err.message());
    return;
  }
  diag("kelod: cache updated (md5=" + remote + "), will use on next restart");
}

}  // namespace kelod
