#include "supervisor/process.h"

#include <gtest/gtest.h>

namespace kelod {
namespace {

TEST(PgrepOutput, SkipsSelfAndNonNumbers) {
  const struct {
    const char* out;
    long self;
    std::vector<long> want;
  } cases[] = {
      {"", 1, {}},
      {"42\n", 42, {}},
      {"12\n42\n7\n", 42, {12, 7}},
      {"12\nabc\n 7x 9\n", 1, {12, 9}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsePgrepOutput(c.out, c.self), c.want) << c.out;
  }
}

TEST(StatState, ReadsFromTheLastParenthesis) {
  const struct {
    const char* stat;
    char want;
  } cases[] = {
      {"123 (keloplugin) S 1 123", 'S'},
      {"123 (a) b) Z 1 123", 'Z'},
      {"123 (x)", 0},
      {"123 (x) ", 0},
      {"123 (x) R", 'R'},
      {"no parenthesis", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(statState(c.stat), c.want) << c.stat;
}

}  // namespace
}  // namespace kelod
