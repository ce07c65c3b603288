/*
 * Drives the repeated-failure limiter with made-up times, so minutes of failures are checked
 * without sleeping. Each table row replays its events on a fresh limiter whose sink collects lines
 * in a vector, and the whole output is compared at the end. Further tests cover the exact moment a
 * line falls due and the wording of durations.
 */
#include "core/diag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelod {
namespace {

using namespace std::chrono_literals;

// What a run of failures writes: f at a second marks a failure of kind
// "a", g one of kind "b", e the end.
TEST(RepeatedFailure, FirstLineThenOneEveryPeriodThenTheEnd) {
  // In the first row the period never passes, so only the change of kind lets lines through:
  // seconds 0, 10 and 20 are written, 5 and 15 are counted. The end still reports all 5 failures,
  // over the 25 s since the first.
  const struct {
    const char* name;
    std::vector<std::pair<char, int>> events;  // ('f' | 'g' | 'e', second)
    std::vector<std::string> want;
  } cases[] = {
      {"another cause is written at once",
       {{'f', 0}, {'f', 5}, {'g', 10}, {'g', 15}, {'f', 20}, {'e', 25}},
       {"fail", "fail (1 more left out in the last 10s)",
        "fail (1 more left out in the last 10s)",
        "ok after 5 failures in 25s"}},
      {"a single failure, then it works", {{'f', 0}, {'e', 5}}, {"fail"}},
      {"every 5 s for 12 minutes, period 300 s",
       [] {
         std::vector<std::pair<char, int>> ev;
         // Gives 720 / 5 + 1 = 145 failures. Those at 0, 300 and 600 s are written; between two of
         // them lie 59 others. The 24 after 600 s show up only in the closing total.
         for (int t = 0; t <= 720; t += 5) ev.push_back({'f', t});
         ev.push_back({'e', 725});
         return ev;
       }(),
       {"fail", "fail (59 more left out in the last 5m0s)",
        "fail (59 more left out in the last 5m0s)",
        "ok after 145 failures in 12m5s"}},
      {"two failures in a row", {{'f', 0}, {'f', 5}, {'e', 10}},
       {"fail", "ok after 2 failures in 10s"}},
      {"a new run after the end starts with its first line again",
       {{'f', 0}, {'f', 5}, {'e', 10}, {'f', 11}, {'e', 12}},
       {"fail", "ok after 2 failures in 10s", "fail"}},
      {"an end without failures writes nothing", {{'e', 0}, {'e', 5}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> out;
    // The sink copies each line, because the view it receives points into a string that lives only
    // for the duration of the call.
    repeatedFailure r(300s, [&out](std::string_view l) { out.emplace_back(l); });
    auto t0 = repeatedFailure::clock::time_point{} + 1000h;
    for (auto [kind, sec] : c.events) {
      auto at = t0 + std::chrono::seconds(sec);
      if (kind == 'f' || kind == 'g') {
        r.failed("fail", at, kind == 'f' ? "a" : "b");
      } else {
        r.ended("ok", at);
      }
    }
    EXPECT_EQ(out, c.want);
  }
}

TEST(RepeatedFailure, DueTellsWhetherALineWouldBeWritten) {
  std::vector<std::string> out;
  repeatedFailure r(60s, [&out](std::string_view l) { out.emplace_back(l); });
  auto t0 = repeatedFailure::clock::time_point{} + 1000h;
  EXPECT_TRUE(r.due(t0));
  r.failed("fail", t0);
  // The period's end is inclusive: 59 s after the last line is too early, 60 s is enough.
  EXPECT_FALSE(r.due(t0 + 59s));
  EXPECT_TRUE(r.due(t0 + 60s));
  r.ended("ok", t0 + 61s);
  EXPECT_TRUE(r.due(t0 + 62s));
}

// Covers both sides of each change of unit, and a negative span, which counts as zero.
TEST(DurationText, Units) {
  const struct {
    long s;
    const char* want;
  } cases[] = {{0, "0s"}, {59, "59s"}, {60, "1m0s"}, {3599, "59m59s"},
               {3600, "1h0m"}, {90061, "25h1m"}, {-5, "0s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(durationText(std::chrono::seconds(c.s)), c.want) << c.s;
  }
}

}  // namespace
}  // namespace kelod
