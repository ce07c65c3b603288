#include "core/run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "core/strings.h"

namespace kelod {
namespace {

using namespace std::chrono_literals;

TEST(RunCapture, ExitStatusAndOutput) {
  const struct {
    std::vector<std::string> argv;
    std::string output;
    int exitStatus;
    const char* err;  // nullptr: none
  } cases[] = {
      {{"sh", "-c", "echo hi"}, "hi\n", 0, nullptr},
      {{"sh", "-c", "echo some; exit 1"}, "some\n", 1, "exit status 1"},
      {{"sh", "-c", "kill -9 $$"}, "", -1, "signal: Killed"},
      {{"/nonexistent/tool"}, "", -1,
       "exec: \"/nonexistent/tool\": No such file or directory"},
  };
  for (const auto& c : cases) {
    for (auto limit : {std::optional<std::chrono::milliseconds>(),
                       std::optional<std::chrono::milliseconds>(10000ms)}) {
      runResult r = runCapture(c.argv, false, limit);
      EXPECT_EQ(r.output, c.output) << c.argv.back();
      EXPECT_EQ(r.exitStatus, c.exitStatus) << c.argv.back();
      EXPECT_EQ(r.err ? r.err.message() : "(none)",
                c.err ? c.err : "(none)");
    }
  }
}

// A tool that hangs is killed at its limit, whether it keeps its output open
// or closed it and runs on.
TEST(RunCapture, ToolPastItsLimitIsKilled) {
  for (const char* script : {"echo early; exec sleep 30", "exec sleep 30 >&-"}) {
    runResult r = runCapture({"sh", "-c", script}, false, 200ms);
    ASSERT_TRUE(r.err) << script;
    EXPECT_EQ(r.err.message(), "sh: timed out after 200 ms") << script;
    EXPECT_EQ(r.exitStatus, -1);
  }
}

// kelod ignores SIGPIPE; what it runs starts with the default, and keeps
// SIGHUP ignored as kelod has it.
TEST(RunCapture, ChildrenStartWithSigpipeAtItsDefault) {
  struct sigaction ignore = {}, oldPipe = {}, oldHup = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);
  sigaction(SIGHUP, &ignore, &oldHup);
  runResult r = runCapture({"sh", "-c", "grep SigIgn /proc/self/status"}, false);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  sigaction(SIGHUP, &oldHup, nullptr);
  ASSERT_FALSE(r.err) << r.err.message();
  std::vector<std::string_view> fields = splitFields(r.output);
  ASSERT_EQ(fields.size(), 2u) << r.output;
  unsigned long long mask = std::stoull(std::string(fields[1]), nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << r.output;
  EXPECT_NE(mask & (1ULL << (SIGHUP - 1)), 0u) << r.output;
}

}  // namespace
}  // namespace kelod
