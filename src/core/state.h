#pragma once
#include <map>
#include <mutex>
#include <string>
#include <variant>

namespace kelod {

// What the status snapshot copies from the record under its lock.
struct snapshotFields {
  long kelopluginPID = 0;
  std::string ver, lanIP, msg, arch, pkgDir;
};

// One value of the status snapshot: a boolean, an integer or a text.
using snapshotValue = std::variant<bool, long long, std::string>;
// The status snapshot, keys in ascending byte order.
using statusSnapshot = std::map<std::string, snapshotValue>;

// The one record shared by the supervision task and the status requests.
// arch, sn, lanIP and pkgDir are fixed at creation and read without the lock;
// ver, kelopluginPID and msg change only through the setters. The lock is held
// only for plain copies, never across I/O, never nested.
struct state {
  state(std::string arch, std::string sn, std::string lanIP,
        std::string pkgDir)
      : arch(std::move(arch)),
        sn(std::move(sn)),
        lanIP(std::move(lanIP)),
        pkgDir(std::move(pkgDir)) {}
  state(const state&) = delete;
  state& operator=(const state&) = delete;

  void setVer(std::string v) {
    std::lock_guard<std::mutex> l(mu);
    ver = std::move(v);
  }
  void setKelopluginPID(long pid) {
    std::lock_guard<std::mutex> l(mu);
    kelopluginPID = pid;
  }
  void setMsg(std::string m) {
    std::lock_guard<std::mutex> l(mu);
    msg = std::move(m);
  }
  // Takes the lock once, copies the six fields the snapshot needs, releases.
  snapshotFields copyVolatile() const {
    std::lock_guard<std::mutex> l(mu);
    return {kelopluginPID, ver, lanIP, msg, arch, pkgDir};
  }

  // The status snapshot: copies under the lock once, then probes the process
  // table, the plug-in configuration, the LAN MAC and the binding status
  // without it. Any thread.
  statusSnapshot snapshot() const;

  mutable std::mutex mu;
  const std::string arch;
  const std::string sn;
  const std::string lanIP;
  const std::string pkgDir;
  // guarded by mu
  std::string ver;
  long kelopluginPID = 0;
  std::string msg = "initializing";
};

}  // namespace kelod
