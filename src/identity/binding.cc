#include "identity/binding.h"

#include <unistd.h>

#include "core/fs.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kelod {
namespace {

bool existsNotDir(const std::string& path) {
  auto st = statPath(path);
  return st && !st->isDir;
}

// Copies the activation status into the cache when it has content and the
// copy differs. The cache lies on the router's flash, and the page asks
// once a second: rewriting the same bytes would wear it out for nothing.
// Requests may write at the same moment, so each writes through a temporary
// file of its own thread; the rename makes either copy appear whole.
void refreshCachedCopy(const bindingFiles& files) {
  Result<std::string> content = readFile(files.activateStatus);
  if (!content.ok() || content.value().empty()) return;
  if (Result<std::string> cached = readFile(files.cachedStatus);
      cached.ok() && cached.value() == content.value()) {
    return;
  }
  std::string dir = files.cachedStatus.substr(0, files.cachedStatus.rfind('/'));
  if (mkdirAll(dir, 0755)) return;
  std::string tmp = files.cachedStatus + ".new." + std::to_string(::gettid());
  (void)replaceFile(files.cachedStatus, content.value(), 0644, tmp);
}

}  // namespace

bindingResult bindingStatus(const std::string& mac1, const std::string& mac2,
                            const packagePaths& pkg) {
  return bindingStatusOf({kActivateStatus, pkg.cachedActivate, kSerialFile},
                         mac1, mac2);
}

bindingResult bindingStatusOf(const bindingFiles& files,
                              const std::string& mac1,
                              const std::string& mac2) {
  bindingResult r;
  if (Result<std::string> sn = readFile(files.serialFile); sn.ok()) {
    r.serial = std::string(trimSpace(sn.value()));
  }
  if (existsNotDir(files.activateStatus)) {
    refreshCachedCopy(files);
    r.bound = true;
    return r;
  }
  if (auto st = statPath(files.cachedStatus);
      st && !st->isDir && st->size > 0) {
    r.bound = true;
    return r;
  }
  r.bound = !(r.serial.empty() || r.serial == mac1 || r.serial == mac2);
  return r;
}

}  // namespace kelod
