#pragma once
#include <mutex>

#include "core/thread_annotations.h"

namespace kelod {

// A std::mutex that clang's thread-safety analysis knows as a lock (the
// standard library's is not annotated).
class KELOD_CAPABILITY("mutex") mutex {
 public:
  void lock() KELOD_ACQUIRE() { mu_.lock(); }
  void unlock() KELOD_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a mutex for the rest of the scope.
class KELOD_SCOPED_CAPABILITY mutexLock {
 public:
  explicit mutexLock(mutex& mu) KELOD_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~mutexLock() KELOD_RELEASE() { mu_.unlock(); }
  mutexLock(const mutexLock&) = delete;
  mutexLock& operator=(const mutexLock&) = delete;

 private:
  mutex& mu_;
};

}  // namespace kelod
