/*
 * Builds error values as immutable, shared nodes, each a message with an optional cause, and words
 * errno values. The factories all end in a fresh node, so wrapping an error never alters the one
 * wrapped. Asking for the value of an error ends the process here.
 */
#include "core/error.h"

#include <unistd.h>

#include <cstdlib>
#include <cerrno>
#include <cstring>

namespace kelod {

std::string errnoText(int errnum) {
  switch (errnum) {
#include "core/errno_text.inc"
    default: return std::strerror(errnum);
  }
}

Error Error::make(std::string msg) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(msg), nullptr});
  return e;
}

Error Error::wrap(const std::string& prefix, Error cause) {
  // Reads the cause's message before the cause is moved away below. A null cause leaves just the
  // prefix and ": ".
  std::string msg = prefix + ": " + (cause ? cause.message() : "");
  return withCause(std::move(msg), std::move(cause));
}

Error Error::withCause(std::string msg, Error cause) {
  Error e;
  // A null cause is stored as no pointer at all, so cause() returns null for it rather than
  // pointing at an empty Error.
  auto kept = cause ? std::make_shared<const Error>(std::move(cause)) : nullptr;
  e.node_ = std::make_shared<const Node>(Node{std::move(msg), std::move(kept)});
  return e;
}

Error Error::sys(const std::string& op, const std::string& path, int errnum) {
  std::string msg = op;
  if (!path.empty()) msg += " " + path;
  return make(msg + ": " + errnoText(errnum));
}

void valueOfError(const Error& err) {
  std::string line = "kelod: fatal: value of an error: " +
                     (err ? err.message() : std::string("(none)")) + "\n";
  // The process ends next; a line that cannot be written changes nothing.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

// The pointer refers into the shared node, so it stays valid only while some Error still holds
// that node.
const Error* Error::cause() const {
  return node_ ? node_->cause.get() : nullptr;
}

}  // namespace kelod
