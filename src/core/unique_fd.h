#pragma once
#include <unistd.h>

#include <utility>

namespace kelod {

// Owns one file descriptor and closes it when it goes out of scope, so that
// every way out of a function closes what it opened. -1 holds nothing.
class uniqueFd {
 public:
  uniqueFd() = default;
  explicit uniqueFd(int fd) : fd_(fd) {}
  uniqueFd(uniqueFd&& other) noexcept : fd_(other.release()) {}
  uniqueFd& operator=(uniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  ~uniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds fd instead. A failure to
  // close is not reported; close() reports it.
  void reset(int fd = -1) {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = fd;
  }
  // Closes the descriptor held and returns close's result (errno set on -1).
  int close() { return ::close(release()); }

 private:
  int fd_ = -1;
};

}  // namespace kelod
