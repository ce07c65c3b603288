#pragma once
#include <string>

// Every fixed path and pattern shared with the plug-in, in one place, and
// the paths under the package root.
namespace kelod {

inline constexpr char kWorkDir[] = "/tmp/kelo";
inline constexpr char kPluginExe[] = "/tmp/kelo/keloplugin";
inline constexpr char kPluginConf[] = "/tmp/kelo/kelo.conf";
inline constexpr char kPluginLog[] = "/tmp/kelo/keloplugin.log";
inline constexpr char kUpdateFlag[] = "/tmp/kelo/kelo.update";
inline constexpr char kUninstallFlag[] = "/tmp/kelo/kelo.uninstall";
inline constexpr char kActivateStatus[] = "/tmp/kelo/activate_status";
inline constexpr char kPidFile[] = "/var/run/keloplugin.pid";
inline constexpr char kWhoamiFile[] = "/tmp/.kelo_whoami.txt";

// Package candidates after those named by -pkg on the command line.
inline constexpr char kDefaultPackage[] =
    "/root/.pkg/kelo/app/cache/kelo.tar.gz";
inline constexpr char kWorkDirPackage[] = "/tmp/kelo/kelo.tar.gz";

// Compatibility files read by the plug-in.
inline constexpr char kSerialDir[] = "/usr/sbin/kelo";
inline constexpr char kSerialFile[] = "/usr/sbin/kelo/.sn";
inline constexpr char kModelDir[] = "/var";
inline constexpr char kModelFile[] = "/var/model";

// The kernel's interface directory: one entry per interface, each with an
// "address" file.
inline constexpr char kNetClassDir[] = "/sys/class/net";

// Where the status page learns the router's own names: its host name, the
// DHCP configuration's LAN domain and the resolver's search domains.
inline constexpr char kHostnameFile[] = "/proc/sys/kernel/hostname";
inline constexpr char kDhcpConfigFile[] = "/etc/config/dhcp";
inline constexpr char kResolvConfFile[] = "/etc/resolv.conf";

// Process patterns, matched by pgrep -f against full command lines.
inline constexpr char kPluginPattern[] = "/tmp/kelo/keloplugin";
inline constexpr char kMonitorPattern[] = "keloplugin_monitor.sh";

// Under the package root.
inline constexpr char kCacheSubdir[] = "app/cache";
inline constexpr char kPackageName[] = "kelo.tar.gz";
inline constexpr char kMd5Name[] = "kelo.tar.gz.md5";
inline constexpr char kCachedActivateName[] = "activate_status";
inline constexpr char kRunLogSuffix[] = "/log/run.log";

inline constexpr char kZeroMAC[] = "00:00:00:00:00:00";

// The paths under one package root, each made once from the root.
struct packagePaths {
  std::string cacheDir;        // the root joined with kCacheSubdir
  std::string package;         // cacheDir joined with kPackageName
  std::string md5File;         // cacheDir joined with kMd5Name
  std::string cachedActivate;  // cacheDir joined with kCachedActivateName
  std::string runLog;          // the root followed by kRunLogSuffix
};

// The paths under root. The cache paths are joined and cleaned; the run log
// is the plain concatenation, root's text kept as it is. Pure.
packagePaths packagePathsUnder(const std::string& root);

}  // namespace kelod
