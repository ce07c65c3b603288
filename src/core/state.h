#pragma once
#include <string>

#include "core/mutex.h"
#include "core/paths.h"
#include "core/thread_annotations.h"

namespace kelod {

// The six fields a reader copies from the record under its lock at once.
struct snapshotFields {
  long kelopluginPID = 0;
  std::string ver, lanIP, msg, arch, pkgDir;
};

// The one record shared by the supervision task and the status requests.
// arch, sn, lanIP, pkgDir and the paths under pkgDir are fixed at creation
// and read without the lock; ver, kelopluginPID and msg change only through
// the setters and are read only through copyVolatile. The lock is held only
// for plain copies, never across I/O, never nested; clang's -Wthread-safety
// checks that the guarded fields are touched only under it.
class state {
 public:
  state(std::string probedArch, std::string probedSN, std::string probedLanIP,
        std::string root)
      : arch(std::move(probedArch)),
        sn(std::move(probedSN)),
        lanIP(std::move(probedLanIP)),
        pkgDir(std::move(root)),
        paths(packagePathsUnder(pkgDir)) {}
  state(const state&) = delete;
  state& operator=(const state&) = delete;

  void setVer(std::string v) KELOD_EXCLUDES(mu_) {
    mutexLock l(mu_);
    ver_ = std::move(v);
  }
  void setKelopluginPID(long pid) KELOD_EXCLUDES(mu_) {
    mutexLock l(mu_);
    kelopluginPID_ = pid;
  }
  void setMsg(std::string m) KELOD_EXCLUDES(mu_) {
    mutexLock l(mu_);
    msg_ = std::move(m);
  }
  // Takes the lock once, copies the six fields the status snapshot needs,
  // releases.
  snapshotFields copyVolatile() const KELOD_EXCLUDES(mu_) {
    mutexLock l(mu_);
    return {kelopluginPID_, ver_, lanIP, msg_, arch, pkgDir};
  }

  // Fixed at creation.
  const std::string arch;
  const std::string sn;
  const std::string lanIP;
  const std::string pkgDir;
  const packagePaths paths;

 private:
  mutable mutex mu_;
  std::string ver_ KELOD_GUARDED_BY(mu_);
  long kelopluginPID_ KELOD_GUARDED_BY(mu_) = 0;
  std::string msg_ KELOD_GUARDED_BY(mu_) = "initializing";
};

}  // namespace kelod
