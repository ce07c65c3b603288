/*
 * Checks the command line parser and the usage text through their public functions alone. A helper
 * turns a list of strings into the argc and argv that main would get. The tables then compare the
 * outcome with either the parsed fields or the exact problem text. All rows parse in one process,
 * so each call has to start afresh whatever the previous one left behind.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelod {
namespace {

// Takes args by value because argv needs writable characters. The program name goes in before the
// pointers are collected, since a later insertion could move the strings and leave them dangling.
// argc leaves out the closing null: {"-pkg", "/r"} gives argc 3 and four pointers.
parsedArgs parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kelod");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parseCommandLine(static_cast<int>(args.size()), argv.data());
}

TEST(CommandLine, AcceptedForms) {
  const struct {
    std::vector<std::string> args;
    const char* pkg;
    long port;
  } cases[] = {
      {{}, "", 7615},
      {{"-pkg", "/r"}, "/r", 7615},
      {{"--pkg", "/r", "-port", "8080"}, "/r", 8080},
      {{"-pkg=/r", "--port=0"}, "/r", 0},
      {{"-pkg="}, "", 7615},
      {{"-pkg", "/r", "extra", "-port", "1"}, "/r", 7615},  // stops at "extra"
      {{"-pkg", "/r", "--", "-port", "1"}, "/r", 7615},
  };
  for (const auto& c : cases) {
    parsedArgs p = parse(c.args);
    EXPECT_EQ(p.outcome, parseOutcome::run) << p.problem;
    EXPECT_EQ(p.cfg.PkgDir, c.pkg);
    EXPECT_EQ(p.cfg.Port, c.port);
  }
}

TEST(CommandLine, HelpAndBadFlags) {
  EXPECT_EQ(parse({"-h"}).outcome, parseOutcome::help);
  EXPECT_EQ(parse({"--help"}).outcome, parseOutcome::help);
  EXPECT_EQ(parse({"-h=1"}).outcome, parseOutcome::help);
  EXPECT_EQ(parse({"-pkg", "/r", "-help=x"}).outcome, parseOutcome::help);
  // Shortened names must fail: -po is not taken as -port, nor -he as -help. For an unknown flag
  // the text keeps the dashes as typed but drops the value, so --bogus=1 is reported as --bogus.
  const struct {
    std::vector<std::string> args;
    const char* problem;
  } bad[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: --bogus"},
      {{"-pkg"}, "flag needs an argument: -pkg"},
      {{"-pk", "/r"}, "flag provided but not defined: -pk"},
      {{"--po=80"}, "flag provided but not defined: --po"},
      {{"-p", "80"}, "flag provided but not defined: -p"},
      {{"-po"}, "flag provided but not defined: -po"},
      {{"-he"}, "flag provided but not defined: -he"},
      {{"-port", "x80"}, "invalid value \"x80\" for flag -port: parse error"},
      {{"-port=80x"}, "invalid value \"80x\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
  };
  for (const auto& c : bad) {
    parsedArgs p = parse(c.args);
    EXPECT_EQ(p.outcome, parseOutcome::bad) << c.problem;
    EXPECT_EQ(p.problem, c.problem);
  }
}

TEST(CommandLine, UsageNamesFlagsAndDefault) {
  std::string u = usageText("kelod");
  EXPECT_NE(u.find("-pkg string"), std::string::npos);
  EXPECT_NE(u.find("package root dir (required)"), std::string::npos);
  EXPECT_NE(u.find("status page port (default 7615)"), std::string::npos);
}

}  // namespace
}  // namespace kelod
