#include "core/paths.h"

#include "core/strings.h"

namespace kelod {

packagePaths packagePathsUnder(const std::string& root) {
  packagePaths p;
  p.cacheDir = joinPath({root, kCacheSubdir});
  p.package = joinPath({p.cacheDir, kPackageName});
  p.md5File = joinPath({p.cacheDir, kMd5Name});
  p.cachedActivate = joinPath({p.cacheDir, kCachedActivateName});
  // Not cleaned: the run log is named by plain concatenation.
  p.runLog = root + kRunLogSuffix;
  return p;
}

}  // namespace kelod
