/* The __sync_* and __atomic_* functions that clang calls for every atomic
 * operation when it compiles for ARMv5, which has no LDREX/STREX: libc++,
 * libc++abi, libunwind and kelod's own std::atomic all end up here.
 * router/toolchain.sh builds this file into the ARM compiler-rt
 * builtins in place of their LDREX-based __sync_* functions, which an ARMv5
 * core cannot run, and of their atomic.c.
 *
 * Every operation is a loop around one primitive: musl's own word
 * compare-and-swap, which musl chooses once at start for the CPU it finds
 * (the kernel's user helper at 0xffff0fc0 on ARMv5, LDREX/STREX with
 * barriers on ARMv6 and ARMv7), and musl's matching barrier. So the same
 * binary is correct on a single-core ARM926 and on a dual-core Cortex-A9,
 * and on an ARMv7 kernel built without the user helpers. The primitive is
 * reached through musl's two internal pointers, __a_cas_ptr and
 * __a_barrier_ptr (musl 1.2.3, src/thread/arm/atomics.s, chosen in
 * __set_thread_area), with musl's calling convention: r0 the expected
 * value, r1 the new one, r2 the address; r0 is 0 after a swap; r3, ip, lr
 * and the flags are clobbered. The toolchain builds this file against the
 * musl it builds, so the two always match.
 *
 * Bytes and halfwords are changed through the aligned word that holds them
 * (little-endian). 64-bit values, which nothing in kelod's build needs on
 * 32-bit ARM but the runtime may name, go through one spin lock built on
 * the same primitive. Each function is a full barrier, as GCC documents the
 * __sync family. */

#include <stddef.h>
#include <stdint.h>
#include <string.h>

extern uintptr_t __a_cas_ptr __attribute__((visibility("hidden")));
extern uintptr_t __a_barrier_ptr __attribute__((visibility("hidden")));

/* 0 when *p held `expected` and now holds `desired`. */
static inline int word_cas(volatile int *p, int expected, int desired) {
  register int r0 __asm__("r0") = expected;
  register int r1 __asm__("r1") = desired;
  register volatile int *r2 __asm__("r2") = p;
  register uintptr_t r3 __asm__("r3") = __a_cas_ptr;
  __asm__ __volatile__("blx r3"
                       : "+r"(r0), "+r"(r3)
                       : "r"(r1), "r"(r2)
                       : "memory", "lr", "ip", "cc");
  return r0;
}

static inline void barrier(void) {
  register uintptr_t ip __asm__("ip") = __a_barrier_ptr;
  __asm__ __volatile__("blx ip" : "+r"(ip) : : "memory", "cc", "lr");
}

/* clang refuses a definition under a builtin's own name, so each function
 * is defined under another and given the builtin's name as its symbol. */
#define SYMBOL(name) __asm__(#name)

void sync_synchronize(void) SYMBOL(__sync_synchronize);
void sync_synchronize(void) { barrier(); }

/* Where an N-byte value lies in its aligned word. */
struct subword {
  volatile int *word;
  unsigned shift, mask;
};

static inline struct subword subword_at(volatile void *p, unsigned n) {
  struct subword s;
  s.word = (volatile int *)((uintptr_t)p & ~(uintptr_t)3);
  s.shift = (unsigned)((uintptr_t)p & 3) * 8;
  s.mask = ((1u << (8 * n)) - 1) << s.shift;
  return s;
}

/* `word` with the value replaced by v. */
static inline int subword_with(struct subword s, int word, unsigned v) {
  return (int)(((unsigned)word & ~s.mask) | ((v << s.shift) & s.mask));
}

/* Replaces the N-byte value at p by `expr` (of old and v) and returns the
 * old value, through a compare-and-swap of its word. */
#define SUBWORD_RMW(N, T, name, expr)                                   \
  T impl##name(volatile T *p, T v) SYMBOL(name);                        \
  T impl##name(volatile T *p, T v) {                                    \
    struct subword s = subword_at(p, N);                                \
    for (;;) {                                                          \
      int oldWord = *s.word;                                            \
      T old = (T)((unsigned)oldWord >> s.shift);                        \
      T updated = (T)(expr);                                            \
      if (word_cas(s.word, oldWord,                                     \
                   subword_with(s, oldWord, (unsigned)updated)) == 0)   \
        return old;                                                     \
    }                                                                   \
  }

#define WORD_RMW(T, name, expr)                                         \
  T impl##name(volatile T *p, T v) SYMBOL(name);                        \
  T impl##name(volatile T *p, T v) {                                    \
    for (;;) {                                                          \
      T old = *p;                                                       \
      T updated = (T)(expr);                                            \
      if (word_cas((volatile int *)p, (int)old, (int)updated) == 0)     \
        return old;                                                     \
    }                                                                   \
  }

/* All read-modify-write operations for one size; S and U are its signed
 * and unsigned types. */
#define RMW_ALL(N, RMW, S, U)                                                  \
  RMW(U, __sync_fetch_and_add_##N, old + v)                                    \
  RMW(U, __sync_fetch_and_sub_##N, old - v)                                    \
  RMW(U, __sync_fetch_and_and_##N, old & v)                                    \
  RMW(U, __sync_fetch_and_or_##N, old | v)                                     \
  RMW(U, __sync_fetch_and_xor_##N, old ^ v)                                    \
  RMW(U, __sync_fetch_and_nand_##N, ~(old & v))                                \
  RMW(U, __sync_lock_test_and_set_##N, v)                                      \
  RMW(S, __sync_fetch_and_max_##N, old > v ? old : v)                          \
  RMW(S, __sync_fetch_and_min_##N, old < v ? old : v)                          \
  RMW(U, __sync_fetch_and_umax_##N, old > v ? old : v)                         \
  RMW(U, __sync_fetch_and_umin_##N, old < v ? old : v)

#define SUBWORD_1(T, name, expr) SUBWORD_RMW(1, T, name, expr)
#define SUBWORD_2(T, name, expr) SUBWORD_RMW(2, T, name, expr)
RMW_ALL(1, SUBWORD_1, int8_t, uint8_t)
RMW_ALL(2, SUBWORD_2, int16_t, uint16_t)
RMW_ALL(4, WORD_RMW, int32_t, uint32_t)

/* Compare-and-swap, both forms, for each size; VAL is the value form's
 * body. */
#define CAS(N, T, VAL)                                                        \
  T implval##N(volatile T *p, T expected, T desired)                          \
      SYMBOL(__sync_val_compare_and_swap_##N);                                \
  T implval##N(volatile T *p, T expected, T desired) VAL                      \
  _Bool implbool##N(volatile T *p, T expected, T desired)                     \
      SYMBOL(__sync_bool_compare_and_swap_##N);                               \
  _Bool implbool##N(volatile T *p, T expected, T desired) {                   \
    return implval##N(p, expected, desired) == expected;                      \
  }

#define SUBWORD_CAS(N, T)                                                     \
  CAS(N, T, {                                                                 \
    struct subword s = subword_at(p, N);                                      \
    for (;;) {                                                                \
      int oldWord = *s.word;                                                  \
      T old = (T)((unsigned)oldWord >> s.shift);                              \
      if (old != expected) {                                                  \
        barrier();                                                            \
        return old;                                                           \
      }                                                                       \
      if (word_cas(s.word, oldWord,                                           \
                   subword_with(s, oldWord, (unsigned)desired)) == 0)         \
        return old;                                                           \
    }                                                                         \
  })

SUBWORD_CAS(1, uint8_t)
SUBWORD_CAS(2, uint16_t)

CAS(4, uint32_t, {
  for (;;) {
    uint32_t old = *p;
    if (old != expected) {
      barrier();
      return old;
    }
    if (word_cas((volatile int *)p, (int)old, (int)desired) == 0) return old;
  }
})

/* 64-bit values: one lock for all of them. */
static volatile int lock64;

static void lock(void) {
  while (word_cas(&lock64, 0, 1) != 0) {
  }
}

static void unlock(void) {
  barrier();
  lock64 = 0;
  barrier();
}

#define LOCKED_RMW(T, name, expr)                \
  T impl##name(volatile T *p, T v) SYMBOL(name); \
  T impl##name(volatile T *p, T v) {             \
    lock();                                      \
    T old = *p;                                  \
    *p = (T)(expr);                              \
    unlock();                                    \
    return old;                                  \
  }

RMW_ALL(8, LOCKED_RMW, int64_t, uint64_t)

CAS(8, uint64_t, {
  lock();
  uint64_t old = *p;
  if (old == expected) *p = desired;
  unlock();
  return old;
})

/* Releases: a barrier, then a plain store of 0. */
#define RELEASE(N, T)                                                   \
  void implrelease##N(volatile T *p) SYMBOL(__sync_lock_release_##N);   \
  void implrelease##N(volatile T *p) {                                  \
    barrier();                                                          \
    *p = 0;                                                             \
  }
RELEASE(1, uint8_t)
RELEASE(2, uint16_t)
RELEASE(4, uint32_t)

/* The __atomic_* library calls, which clang makes for every C11 and C++
 * atomic on ARMv5 (it inlines none there; the __sync builtins above are
 * the code generator's calls). They stand in for compiler-rt's atomic.c,
 * whose lock-free paths would call themselves on ARMv5. Every memory order
 * is treated as sequentially consistent. */

/* Aligned loads and stores of 1, 2 and 4 bytes are single accesses. */
#define LOAD_STORE(N, T)                                                     \
  T implload##N(const volatile T *p, int order) SYMBOL(__atomic_load_##N);   \
  T implload##N(const volatile T *p, int order) {                            \
    (void)order;                                                             \
    barrier();                                                               \
    T v = *p;                                                                \
    barrier();                                                               \
    return v;                                                                \
  }                                                                          \
  void implstore##N(volatile T *p, T v, int order) SYMBOL(__atomic_store_##N); \
  void implstore##N(volatile T *p, T v, int order) {                         \
    (void)order;                                                             \
    barrier();                                                               \
    *p = v;                                                                  \
    barrier();                                                               \
  }
LOAD_STORE(1, uint8_t)
LOAD_STORE(2, uint16_t)
LOAD_STORE(4, uint32_t)

uint64_t implload8(const volatile uint64_t *p, int order) SYMBOL(__atomic_load_8);
uint64_t implload8(const volatile uint64_t *p, int order) {
  (void)order;
  lock();
  uint64_t v = *p;
  unlock();
  return v;
}

void implstore8(volatile uint64_t *p, uint64_t v, int order) SYMBOL(__atomic_store_8);
void implstore8(volatile uint64_t *p, uint64_t v, int order) {
  (void)order;
  lock();
  *p = v;
  unlock();
}

/* Exchange, compare-exchange and the fetch-and-operate calls of one size,
 * through the __sync functions of that size. */
#define ATOMIC_OPS(N, T)                                                      \
  T implxchg##N(volatile T *p, T v, int order) SYMBOL(__atomic_exchange_##N); \
  T implxchg##N(volatile T *p, T v, int order) {                              \
    (void)order;                                                              \
    return impl__sync_lock_test_and_set_##N(p, v);                            \
  }                                                                           \
  _Bool implcmpxchg##N(volatile T *p, T *expected, T desired, int success,    \
                       int failure) SYMBOL(__atomic_compare_exchange_##N);    \
  _Bool implcmpxchg##N(volatile T *p, T *expected, T desired, int success,    \
                       int failure) {                                         \
    (void)success;                                                            \
    (void)failure;                                                            \
    T old = implval##N(p, *expected, desired);                                \
    if (old == *expected) return 1;                                           \
    *expected = old;                                                          \
    return 0;                                                                 \
  }                                                                           \
  FETCH(N, T, add)                                                            \
  FETCH(N, T, sub)                                                            \
  FETCH(N, T, and)                                                            \
  FETCH(N, T, or)                                                             \
  FETCH(N, T, xor)                                                            \
  FETCH(N, T, nand)
#define FETCH(N, T, op)                                                  \
  T implfetch##op##N(volatile T *p, T v, int order)                      \
      SYMBOL(__atomic_fetch_##op##_##N);                                 \
  T implfetch##op##N(volatile T *p, T v, int order) {                    \
    (void)order;                                                         \
    return impl__sync_fetch_and_##op##_##N(p, v);                        \
  }
ATOMIC_OPS(1, uint8_t)
ATOMIC_OPS(2, uint16_t)
ATOMIC_OPS(4, uint32_t)
ATOMIC_OPS(8, uint64_t)

/* The calls for objects of any size: 1, 2 and 4 aligned bytes through the
 * calls above, anything else (8 bytes included, as above) under the lock. */
static int word_sized(size_t size, const volatile void *p) {
  return (size == 1 || size == 2 || size == 4) && ((uintptr_t)p & (size - 1)) == 0;
}

void implload(size_t size, const volatile void *src, void *dest, int order)
    SYMBOL(__atomic_load);
void implload(size_t size, const volatile void *src, void *dest, int order) {
  if (!word_sized(size, src)) {
    lock();
    memcpy(dest, (const void *)src, size);
    unlock();
  } else if (size == 1) {
    *(uint8_t *)dest = implload1(src, order);
  } else if (size == 2) {
    *(uint16_t *)dest = implload2(src, order);
  } else {
    *(uint32_t *)dest = implload4(src, order);
  }
}

void implstore(size_t size, volatile void *dest, void *src, int order)
    SYMBOL(__atomic_store);
void implstore(size_t size, volatile void *dest, void *src, int order) {
  if (!word_sized(size, dest)) {
    lock();
    memcpy((void *)dest, src, size);
    unlock();
  } else if (size == 1) {
    implstore1(dest, *(uint8_t *)src, order);
  } else if (size == 2) {
    implstore2(dest, *(uint16_t *)src, order);
  } else {
    implstore4(dest, *(uint32_t *)src, order);
  }
}

void implxchg(size_t size, volatile void *p, void *v, void *old, int order)
    SYMBOL(__atomic_exchange);
void implxchg(size_t size, volatile void *p, void *v, void *old, int order) {
  if (!word_sized(size, p)) {
    lock();
    memcpy(old, (const void *)p, size);
    memcpy((void *)p, v, size);
    unlock();
  } else if (size == 1) {
    *(uint8_t *)old = implxchg1(p, *(uint8_t *)v, order);
  } else if (size == 2) {
    *(uint16_t *)old = implxchg2(p, *(uint16_t *)v, order);
  } else {
    *(uint32_t *)old = implxchg4(p, *(uint32_t *)v, order);
  }
}

_Bool implcmpxchg(size_t size, volatile void *p, void *expected, void *desired,
                  int success, int failure) SYMBOL(__atomic_compare_exchange);
_Bool implcmpxchg(size_t size, volatile void *p, void *expected, void *desired,
                  int success, int failure) {
  if (!word_sized(size, p)) {
    lock();
    int same = memcmp((const void *)p, expected, size) == 0;
    if (same) {
      memcpy((void *)p, desired, size);
    } else {
      memcpy(expected, (const void *)p, size);
    }
    unlock();
    return same;
  }
  if (size == 1) return implcmpxchg1(p, expected, *(uint8_t *)desired, success, failure);
  if (size == 2) return implcmpxchg2(p, expected, *(uint16_t *)desired, success, failure);
  return implcmpxchg4(p, expected, *(uint32_t *)desired, success, failure);
}

_Bool impllockfree(size_t size, const volatile void *p) SYMBOL(__atomic_is_lock_free);
_Bool impllockfree(size_t size, const volatile void *p) { return word_sized(size, p); }
