#pragma once
#include <chrono>

namespace kelod {

// A periodic ticker on a fixed grid (start + k * period, k >= 1) that keeps
// at most one pending tick: ticks that fall while one is already pending are
// dropped, so a long action never leaves a backlog. Pure; the caller supplies
// the time. Not thread-safe.
class ticker {
 public:
  using clock = std::chrono::steady_clock;

  ticker(clock::time_point start, clock::duration period)
      : start_(start), period_(period), next_(start + period) {}

  // When the pending tick is or will be due.
  clock::time_point due() const { return next_; }

  // Takes the pending tick if it is due at now; the next one is then the
  // first grid point after now.
  bool take(clock::time_point now) {
    if (now < next_) return false;
    auto passed = (now - start_) / period_;
    next_ = start_ + (passed + 1) * period_;
    return true;
  }

 private:
  clock::time_point start_;
  clock::duration period_;
  clock::time_point next_;
};

}  // namespace kelod
