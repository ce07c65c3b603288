#pragma once
#include <memory>
#include <string>
#include <utility>

namespace kelod {

// The text of an errno value as glibc words it, whatever the C library.
std::string errnoText(int errnum);

// An error message with the cause it wraps; a null Error means success.
// Cheap to copy: the message and its chain are shared and immutable. A
// returned Error can't be dropped by accident: a caller that means to ignore
// one says so with (void) and the reason.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // The system's own text.
  static Error make(std::string msg);
  // "prefix: " + cause's message, with the cause kept.
  static Error wrap(const std::string& prefix, Error cause);
  // A message of the caller's own form that still keeps the cause.
  static Error withCause(std::string msg, Error cause);
  // A platform error: "op path: errnoText(errnum)"; with an empty path,
  // "op: errnoText(errnum)".
  static Error sys(const std::string& op, const std::string& path, int errnum);

  explicit operator bool() const { return node_ != nullptr; }
  // REQUIRES: *this is not null.
  const std::string& message() const { return node_->msg; }
  // What this error wraps, or null.
  const Error* cause() const;

 private:
  struct Node {
    std::string msg;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

// Ends the process with a line naming err: what value() does when asked for
// the value of an error. Kept out of line so Result stays small.
[[noreturn]] void valueOfError(const Error& err);

// A value or an error, never both.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error err) : err_(std::move(err)) {}

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  // REQUIRES: ok(). Asking an error for its value is a fault of the caller;
  // it ends the process in every build, since going on with an empty value
  // would act on nothing (an empty path, pid 0) as if it were real.
  const T& value() const {
    if (!ok()) valueOfError(err_);
    return value_;
  }
  T& value() {
    if (!ok()) valueOfError(err_);
    return value_;
  }

 private:
  T value_{};
  Error err_;
};

}  // namespace kelod
