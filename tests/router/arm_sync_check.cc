// Built with the ARM router toolchain and run under qemu with each ARM CPU
// model the build serves (ARM926 included): the atomic operations that an
// ARMv5 build turns into __sync_* calls, and the C++ runtime that relies on
// them. Prints one line per failure and exits 1 on any.
//
// - every operation of every size, single-threaded, against plain
//   arithmetic, at every byte offset of a word, with the bytes beside the
//   value checked to stay as they were;
// - the same counters shared by four threads, which qemu runs on real host
//   threads at once, so an operation that is not atomic loses updates;
// - std::mutex, std::condition_variable, std::shared_ptr and exceptions
//   thrown across threads, whose runtime counts with atomics.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

int failures = 0;

void fail(const std::string& what) {
  std::printf("FAIL %s\n", what.c_str());
  std::fflush(stdout);  // seen even if a later check brings the program down
  ++failures;
}

enum class Op { add, sub, band, bor, bxor, nand, swap, cas, casMiss };

const char* name(Op op) {
  switch (op) {
    case Op::add: return "add";
    case Op::sub: return "sub";
    case Op::band: return "and";
    case Op::bor: return "or";
    case Op::bxor: return "xor";
    case Op::nand: return "nand";
    case Op::swap: return "swap";
    case Op::cas: return "cas";
    case Op::casMiss: return "cas-miss";
  }
  return "?";
}

// Applies op to *p through the __sync builtins; returns what the builtin
// returned and leaves in `want` the value *p must now hold.
template <typename T>
T apply(Op op, volatile T* p, T v, T& want) {
  T old = *p;
  switch (op) {
    case Op::add: want = T(old + v); return __sync_fetch_and_add(p, v);
    case Op::sub: want = T(old - v); return __sync_fetch_and_sub(p, v);
    case Op::band: want = T(old & v); return __sync_fetch_and_and(p, v);
    case Op::bor: want = T(old | v); return __sync_fetch_and_or(p, v);
    case Op::bxor: want = T(old ^ v); return __sync_fetch_and_xor(p, v);
    case Op::nand: want = T(~(old & v)); return __sync_fetch_and_nand(p, v);
    case Op::swap: want = v; return __sync_lock_test_and_set(p, v);
    case Op::cas: want = v; return __sync_val_compare_and_swap(p, old, v);
    case Op::casMiss: want = old; return __sync_val_compare_and_swap(p, T(old + 1), v);
  }
  return 0;
}

template <typename T>
void singleThreaded(const char* type) {
  const Op ops[] = {Op::add, Op::sub, Op::band, Op::bor, Op::bxor,
                    Op::nand, Op::swap, Op::cas, Op::casMiss};
  // Starting values and operands with the high bit set and clear, so carries
  // and sign bits that leak into a neighbour show.
  const T starts[] = {T(0), T(1), T(~T(0)), T(T(1) << (sizeof(T) * 8 - 1)), T(0x5a5a5a5a5a5a5a5aULL)};
  const T operands[] = {T(1), T(~T(0)), T(0x3c3c3c3c3c3c3c3cULL)};
  for (size_t offset = 0; offset < 8; offset += sizeof(T)) {
    for (Op op : ops) {
      for (T start : starts) {
        for (T v : operands) {
          alignas(8) unsigned char bytes[24];
          std::memset(bytes, 0xa5, sizeof bytes);
          auto* p = reinterpret_cast<volatile T*>(bytes + 8 + offset);
          *p = start;
          T want;
          T got = apply(op, p, v, want);
          std::string what = std::string(type) + " " + name(op) + " at +" +
                             std::to_string(offset);
          if (got != start) fail(what + ": returned the wrong old value");
          if (*p != want) fail(what + ": wrong result");
          for (size_t i = 0; i < sizeof bytes; ++i) {
            bool inside = i >= 8 + offset && i < 8 + offset + sizeof(T);
            if (!inside && bytes[i] != 0xa5) {
              fail(what + ": changed byte " + std::to_string(i));
              break;
            }
          }
        }
      }
    }
  }
  volatile T flag = 0;
  if (__sync_lock_test_and_set(&flag, T(1)) != 0 || flag != 1)
    fail(std::string(type) + " test-and-set");
  __sync_lock_release(&flag);
  if (flag != 0) fail(std::string(type) + " release");
  volatile T b = 7;
  if (!__sync_bool_compare_and_swap(&b, T(7), T(9)) || b != 9)
    fail(std::string(type) + " bool cas");
  if (__sync_bool_compare_and_swap(&b, T(7), T(11)) || b != 9)
    fail(std::string(type) + " bool cas miss");
}

// Counters of each size side by side in one word, as a struct of small
// atomics lies; each thread adds to all of them.
struct Counters {
  std::atomic<uint8_t> byte{0};
  std::atomic<uint8_t> byte2{0};
  std::atomic<uint16_t> half{0};
  std::atomic<uint32_t> word{0};
  std::atomic<uint64_t> wide{0};
  std::atomic<int> maxSeen{0};
};

// Minimum and maximum exist for 32-bit values only (clang's builtins).
void minMax() {
  struct Case {
    int start, operand, max, min;
    unsigned umax, umin;
  };
  const Case cases[] = {
      {1, 2, 2, 1, 2, 1},
      {-1, 1, 1, -1, 0xffffffffu, 1},
      {5, 5, 5, 5, 5, 5},
      {INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, 0x80000000u, INT32_MAX},
  };
  for (const Case& c : cases) {
    std::string what = "min/max of " + std::to_string(c.start) + " and " + std::to_string(c.operand);
    int v = c.start;
    if (__sync_fetch_and_max(&v, c.operand) != c.start || v != c.max) fail(what + ": max");
    v = c.start;
    if (__sync_fetch_and_min(&v, c.operand) != c.start || v != c.min) fail(what + ": min");
    unsigned u = unsigned(c.start);
    if (__sync_fetch_and_umax(&u, unsigned(c.operand)) != unsigned(c.start) || u != c.umax)
      fail(what + ": umax");
    u = unsigned(c.start);
    if (__sync_fetch_and_umin(&u, unsigned(c.operand)) != unsigned(c.start) || u != c.umin)
      fail(what + ": umin");
  }
}

void concurrent() {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  Counters c;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      for (int i = 0; i < kRounds; ++i) {
        c.byte.fetch_add(1);
        c.byte2.fetch_sub(1);
        c.half.fetch_add(3);
        c.word.fetch_add(5);
        c.wide.fetch_add(0x100000001ULL);
        int seen = c.maxSeen.load();
        int mine = t * kRounds + i;
        while (seen < mine && !c.maxSeen.compare_exchange_weak(seen, mine)) {
        }
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  const uint64_t n = uint64_t(kThreads) * kRounds;
  if (c.byte != uint8_t(n)) fail("threads: byte counter " + std::to_string(c.byte));
  if (c.byte2 != uint8_t(-n)) fail("threads: second byte counter " + std::to_string(c.byte2));
  if (c.half != uint16_t(3 * n)) fail("threads: halfword counter " + std::to_string(c.half));
  if (c.word != uint32_t(5 * n)) fail("threads: word counter " + std::to_string(c.word));
  if (c.wide != n * 0x100000001ULL) fail("threads: 64-bit counter");
  if (c.maxSeen != (kThreads - 1) * kRounds + kRounds - 1) fail("threads: max by compare-exchange");
}

void runtime() {
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;
  long total = 0;
  auto shared = std::make_shared<std::string>("kept");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::shared_ptr<std::string> copy = shared;
        try {
          if (i % 50 == 0) throw std::runtime_error("thrown in a thread");
        } catch (const std::runtime_error&) {
          std::lock_guard<std::mutex> lock(mu);
          ++total;
        }
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return turn % 4 == t; });
        ++turn;
        total += long(copy->size());
        cv.notify_all();
      }
    });
  }
  for (auto& th : threads) th.join();
  if (turn != 2000) fail("runtime: turns " + std::to_string(turn));
  if (total != 2000 * 4 + 4 * 10) fail("runtime: total " + std::to_string(total));
  if (shared.use_count() != 1) fail("runtime: shared_ptr count " + std::to_string(shared.use_count()));
}

}  // namespace

int main() {
  singleThreaded<uint8_t>("u8");
  singleThreaded<uint16_t>("u16");
  singleThreaded<uint32_t>("u32");
  singleThreaded<uint64_t>("u64");
  minMax();
  concurrent();
  runtime();
  if (failures) return 1;
  std::printf("ok\n");
  return 0;
}
