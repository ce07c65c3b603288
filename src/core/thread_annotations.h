#pragma once

// Clang's thread-safety attributes: with -Wthread-safety, clang checks that
// a guarded field is touched only with its mutex held, and that a function
// that takes a lock is not called with it held. Other compilers see nothing.
#if defined(__clang__)
#define KELOD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELOD_THREAD_ANNOTATION(x)
#endif

#define KELOD_CAPABILITY(name) KELOD_THREAD_ANNOTATION(capability(name))
#define KELOD_SCOPED_CAPABILITY KELOD_THREAD_ANNOTATION(scoped_lockable)
#define KELOD_GUARDED_BY(mu) KELOD_THREAD_ANNOTATION(guarded_by(mu))
#define KELOD_REQUIRES(...) \
  KELOD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KELOD_EXCLUDES(...) KELOD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KELOD_ACQUIRE(...) \
  KELOD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KELOD_RELEASE(...) \
  KELOD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
