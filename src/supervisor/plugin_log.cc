#include "supervisor/plugin_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/local_time.h"
#include "core/paths.h"
#include "core/unique_fd.h"

namespace kelod {
namespace {

constexpr size_t kChunk = 16 * 1024;
// Rounds of moving what the writer appended meanwhile, before the cut. A
// writer faster than the copy could otherwise hold the trim for ever; after
// these the cut comes all the same.
constexpr int kCatchUpRounds = 8;

Result<uint64_t> sizeOf(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::sys("stat", path, errno);
  return static_cast<uint64_t>(st.st_size);
}

// Reads up to n bytes at offset; the count read, 0 at the end.
Result<size_t> readSome(int fd, char* p, size_t n, uint64_t offset,
                        const std::string& path) {
  for (;;) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Error::sys("read", path, errno);
  }
}

Error writeAt(int fd, const char* p, size_t n, uint64_t offset,
              const std::string& path) {
  while (n > 0) {
    ssize_t put = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return Error::sys("write", path, put < 0 ? errno : EIO);
    p += put;
    n -= static_cast<size_t>(put);
    offset += static_cast<uint64_t>(put);
  }
  return {};
}

// The first line start at or after from, before end; end when there is none
// (the bytes from `from` on belong to one line that began before it).
Result<uint64_t> lineStartFrom(int fd, uint64_t from, uint64_t end, char* buf,
                               const std::string& path) {
  for (uint64_t at = from; at < end;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, end - at));
    Result<size_t> got = readSome(fd, buf, want, at, path);
    if (!got.ok()) return got.error();
    if (got.value() == 0) break;
    if (const void* nl = std::memchr(buf, '\n', got.value())) {
      return at + static_cast<uint64_t>(static_cast<const char*>(nl) - buf) + 1;
    }
    at += got.value();
  }
  return end;
}

}  // namespace

Result<uint64_t> trimLog(const std::string& path, uint64_t limit,
                         uint64_t keep, std::string_view note) {
  // Not in append mode: the moved lines are written at chosen offsets.
  uniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return uint64_t{0};
    return Error::sys("open", path, errno);
  }
  Result<uint64_t> size = sizeOf(fd.get(), path);
  if (!size.ok()) return size.error();
  if (size.value() <= limit) return uint64_t{0};
  std::unique_ptr<char[]> buf(new char[kChunk]);
  // From the byte before the last keep bytes: a line that starts right at
  // them is kept.
  uint64_t first = size.value() - std::min(keep, size.value());
  Result<uint64_t> from = lineStartFrom(fd.get(), first > 0 ? first - 1 : 0,
                                        size.value(), buf.get(), path);
  if (!from.ok()) return from.error();
  // The kept lines begin past limit - keep, beyond the note: moving them
  // forward never overwrites a byte before it has been read.
  if (note.size() >= from.value()) note = {};
  if (Error err = writeAt(fd.get(), note.data(), note.size(), 0, path)) {
    return err;
  }
  uint64_t in = from.value(), out = note.size();
  for (int round = 0; round < kCatchUpRounds; ++round) {
    Result<uint64_t> end = sizeOf(fd.get(), path);
    if (!end.ok()) return end.error();
    if (in >= end.value()) break;
    while (in < end.value()) {
      size_t want =
          static_cast<size_t>(std::min<uint64_t>(kChunk, end.value() - in));
      Result<size_t> got = readSome(fd.get(), buf.get(), want, in, path);
      if (!got.ok()) return got.error();
      if (got.value() == 0) break;
      if (Error err = writeAt(fd.get(), buf.get(), got.value(), out, path)) {
        return err;
      }
      in += got.value();
      out += got.value();
    }
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(out)) != 0) {
    return Error::sys("truncate", path, errno);
  }
  return from.value();
}

void trimPluginLog() {
  // The note tells a reader of the log (and the log view) why its start is
  // missing; written like the launch header.
  std::string note = "=== kelod trimmed this log at " +
                     localTimeText("%Y-%m-%d %H:%M:%S") +
                     ": older lines removed ===\n";
  (void)trimLog(kPluginLog, kPluginLogLimit, kPluginLogKeep, note);
}

}  // namespace kelod
