#pragma once
// Test support only: runs the stand-in vendor service
// (tests/vendor/vendor_service.py) as a child process and captures what the
// code under test writes to standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cache/http_client.h"
#include "cache/http_client_testing.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/run.h"

namespace kelod {

// True inside the router sandbox, where the vendor's host names lead to
// 127.0.0.1 and the sandbox's test CA is trusted.
inline bool inSandbox() {
  const char* s = std::getenv("SANDBOX");
  return s && std::string_view(s) == "1";
}

// A fresh directory under /tmp, or empty text.
inline std::string makeTempDir(const char* name) {
  std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
  return ::mkdtemp(tmpl.data()) ? tmpl : "";
}

// The lines of text, without their line feeds.
inline std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

// The stand-in vendor service, controlled through its control file and
// observed through its request log.
class VendorService {
 public:
  ~VendorService() { stop(); }

  // Starts the service on 127.0.0.1:port with its files in a new directory
  // and waits until it listens.
  Error start(int port = 443) {
    dir_ = makeTempDir("kelod-vendor");
    if (dir_.empty()) return Error::sys("mkdtemp", "/tmp", errno);
    setControl(nlohmann::json::object());
    std::string out = dir_ + "/service.out";
    int fd =
        ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Error::sys("open", out, errno);
    std::string script = scriptPath();
    Result<pid_t> pid = spawnProcess(
        script,
        {script, "--control", dir_ + "/control.json", "--log", logPath(),
         "--port", std::to_string(port), "--ready", dir_ + "/ready"},
        dir_, fd);
    ::close(fd);
    if (!pid.ok()) return pid.error();
    pid_ = pid.value();
    return waitReady();
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) removeAll(dir_);
    dir_.clear();
  }

  // Replaces the control file in one step; the next request follows it.
  void setControl(const nlohmann::json& control) {
    ASSERT_FALSE(replaceFile(dir_ + "/control.json", control.dump(), 0644));
  }

  void clearRequests() { ASSERT_FALSE(writeFile(logPath(), "", 0644)); }

  // The requests received since the last clearRequests, oldest first.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    Result<std::string> log = readFile(logPath());
    if (!log.ok()) return out;
    for (const std::string& line : splitLines(log.value())) {
      out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return out;
  }

  int countRequests(std::string_view path) const {
    int n = 0;
    for (const auto& r : requests()) n += r.value("path", "") == path;
    return n;
  }

 private:
  static std::string scriptPath() {
    if (const char* s = std::getenv("KELOD_VENDOR_SERVICE")) return s;
    std::string here = __FILE__;  // <source>/tests/support/vendor_fixture.h
    return here.substr(0, here.rfind("/support/")) +
           "/vendor/vendor_service.py";
  }

  std::string logPath() const { return dir_ + "/requests.log"; }

  Error waitReady() {
    for (int i = 0; i < 300; ++i) {
      if (statPath(dir_ + "/ready")) return {};
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        Result<std::string> out = readFile(dir_ + "/service.out");
        return Error::make("vendor service exited: " +
                           (out.ok() ? out.value() : ""));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Error::make("vendor service did not start");
  }

  std::string dir_;
  pid_t pid_ = -1;
};

// Runs fn with standard error sent to a file and returns the lines written,
// without their line feeds.
template <typename Fn>
std::vector<std::string> captureStderr(Fn&& fn) {
  std::string dir = makeTempDir("kelod-stderr");
  std::string path = dir + "/err";
  std::fflush(stderr);
  int saved = ::dup(2);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(fd, 2);
  ::close(fd);
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  Result<std::string> text = readFile(path);
  removeAll(dir);
  return splitLines(text.ok() ? text.value() : "");
}

// The permission bits of path, or -1.
inline int fileMode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777)
                                        : -1;
}

// A test that talks to the stand-in service over real HTTPS inside the
// router sandbox; elsewhere it is skipped. One service runs per test suite,
// and every test starts with an empty request log and its own directory.
class VendorSandboxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!inSandbox()) return;
    // The sandbox has no way out, so no proxy from the environment may be
    // used for the vendor's names.
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);
    initHttpClient();
    service_ = new VendorService;
    if (Error err = service_->start()) startErr_ = err.message();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    if (!inSandbox()) GTEST_SKIP() << "runs in the router sandbox (SANDBOX=1)";
    ASSERT_EQ(startErr_, "");
    service_->clearRequests();
    dir_ = makeTempDir("kelod-test");
    ASSERT_NE(dir_, "");
  }
  void TearDown() override {
    if (!dir_.empty()) removeAll(dir_);
    setStallTimeForTesting(kStallTime);
  }

  inline static VendorService* service_ = nullptr;
  inline static std::string startErr_;
  std::string dir_;
};

}  // namespace kelod
