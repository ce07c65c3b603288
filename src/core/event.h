#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelod {

// A one-shot broadcast: fire() once, and every waiter, present or future,
// returns. Any thread.
class Event {
 public:
  void fire() {
    {
      std::lock_guard<std::mutex> l(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  bool fired() const {
    std::lock_guard<std::mutex> l(mu_);
    return fired_;
  }
  void wait() const {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return fired_; });
  }
  // Returns true when the event fired before t, false when t came first.
  template <typename Clock, typename Duration>
  bool waitUntil(std::chrono::time_point<Clock, Duration> t) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_until(l, t, [this] { return fired_; });
  }
  // Returns true when the event fired within d, false when d passed first.
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [this] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace kelod
