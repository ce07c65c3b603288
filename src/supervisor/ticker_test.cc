#include "supervisor/ticker.h"

#include <gtest/gtest.h>

namespace kelod {
namespace {

using namespace std::chrono_literals;
using tp = ticker::clock::time_point;

TEST(Ticker, FixedGridWithOnePendingTick) {
  const tp t0{};
  ticker t(t0, 5s);
  EXPECT_EQ(t.due(), t0 + 5s);
  EXPECT_FALSE(t.take(t0 + 4999ms));
  EXPECT_TRUE(t.take(t0 + 5s));
  EXPECT_FALSE(t.take(t0 + 5s));  // taken; the next is at 10 s
  EXPECT_EQ(t.due(), t0 + 10s);
  // Busy for 12 s: the ticks at 10, 15 and 20 s collapse into one pending
  // tick, taken at once; the next stays on the grid.
  EXPECT_TRUE(t.take(t0 + 22s));
  EXPECT_EQ(t.due(), t0 + 25s);
  EXPECT_FALSE(t.take(t0 + 24s));
  EXPECT_TRUE(t.take(t0 + 25s));
  EXPECT_EQ(t.due(), t0 + 30s);
}

}  // namespace
}  // namespace kelod
