#pragma once
#include <sys/types.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace kelod {

// The number of lines the log view answers.
constexpr size_t kLogViewLines = 200;

// The sort key of one log line (no line end), set into key:
// - a dated line (at least 19 bytes, "-" at 4 and 7, a blank at 10, ":" at
//   13): its first 19 bytes;
// - a timed line (at least 8 bytes, ":" at 2 and 5): "2026-01-01 " and its
//   first 8 bytes;
// - any other line: its first 19 bytes, or all of it. Pure.
void logKey(std::string_view line, std::string& key);

// The same key packed into three words that compare, as numbers, in the
// order of the key's bytes: the (at most 19) bytes big-endian and padded
// with zeros, the key's length in the last byte. Pure.
struct packedLogKey {
  uint64_t w[3];
  auto operator<=>(const packedLogKey&) const = default;
};
packedLogKey packLogKey(std::string_view line);

// The key's bytes. Pure.
std::string logKeyText(const packedLogKey& key);

// The most of one line the log view keeps and shows. A log line can be of
// any length (a plug-in that prints a whole buffer on one line), and the
// view keeps its lines between requests: with this cap its memory is a few
// hundred KiB whatever the logs hold, and a line that long says what it has
// to say in its first 512 bytes.
constexpr size_t kLogLineCap = 512;

// The bytes of a line of size bytes that the view keeps: its first
// kLogLineCap bytes, fewer when that would cut a UTF-8 character in two.
// Pure.
size_t logLineKept(std::string_view head, uint64_t size);

// The shown line, "[label] " and the text: a dated line without its first 19
// bytes and trimmed, any other line whole; a leading "kelod: " is dropped.
// A line longer than the cap is shown as the part logLineKept keeps,
// followed by "… (N more bytes)". head holds the first bytes of a line of
// size bytes, at least those that are kept. Pure.
std::string logLine(std::string_view head, std::string_view label,
                    uint64_t size);
inline std::string logLine(std::string_view line, std::string_view label) {
  return logLine(line, label, line.size());
}

// One line of the log view: ts is the sort key, `at` where the line lies
// (the source's number in the top byte, the byte offset of the line in its
// file below it), line the shown text. Entries are ordered by key, then by
// `at`: of lines with equal keys the later one counts as the greater, so the
// answer is exactly what a stable sort of every line would give.
struct logEntry {
  packedLogKey ts;
  uint64_t at;
  std::string line;
};

// Whether a comes before b in the log view.
inline bool logBefore(const logEntry& a, const logEntry& b) {
  return a.ts != b.ts ? a.ts < b.ts : a.at < b.at;
}

// Keeps the `limit` greatest entries of the lines offered, in memory bounded
// by the limit whatever the number of lines. The text of an offered line is
// read again only by settle(), which copies the lines still kept; a reader
// settles before it reuses the memory of offered lines. The shown lines are
// built by take(), for the lines finally kept only. Once it has kept limit
// lines, settling allocates nothing: the copies of lines that drop out are
// reused for those that come in.
class logCollector {
 public:
  // label: the name of the source of every line offered.
  logCollector(size_t limit, std::string_view label)
      : limit_(limit), label_(label) {}
  // Keeps nothing that does not exceed low: what limit entries kept
  // earlier, low the least of them, already exceed.
  void keepAbove(const logEntry& low);
  // Offers one non-empty line of size bytes lying at `at`, of which line
  // holds at least the first kLogLineCap; its bytes must stay as they are
  // until the next settle().
  void add(std::string_view line, uint64_t at, uint64_t size);
  void add(std::string_view line, uint64_t at) { add(line, at, line.size()); }
  // Copies the text of every offered line still kept.
  void settle();
  // The kept entries in ascending order; settles first.
  std::vector<logEntry> take();

 private:
  void prune(size_t keep);

  size_t limit_;
  std::string_view label_;
  // A kept entry; e.line holds a copy of the line's text once settled, and
  // one offered since the last settle() has its text in raw.
  struct candidate {
    logEntry e;
    std::string_view raw;
    uint64_t size = 0;  // the whole line's bytes
  };
  std::vector<candidate> kept_;
  // Copies of lines no longer kept, whose memory the next settle() reuses.
  std::vector<std::string> spare_;
  // Once limit_ entries are kept, what an entry must exceed to be kept.
  bool full_ = false;
  packedLogKey lowKey_{};
  uint64_t lowAt_ = 0;
};

// The size of the reads of the log view.
constexpr size_t kLogReadChunk = 128 * 1024;

// How many bytes of a log the log view keeps to tell whether the file, when
// it finds it again, is the same file grown at its end: the first bytes and
// those just before where its last read stopped.
constexpr size_t kLogCheckBytes = 64;

// What one read of a log found beyond where it began.
struct logRead {
  uint64_t end = 0;     // just past the last line end read
  std::string head;     // the first bytes read, up to kLogCheckBytes
  std::string tail;     // the up to kLogCheckBytes bytes before end
  std::string partial;  // the first bytes after the last line end (the cap)
  uint64_t partialSize = 0;  // all the bytes after the last line end
  bool failed = false;  // a read failed; what was read is offered all the same
};

// Reads fd from offset start to its end (its size when the read begins), in
// reads of readSize bytes (at least 1) from the end back, and offers every
// non-empty line ended by "\n" to out, at source's number and the line's
// offset. tailBefore holds the bytes just before start (for the result's
// tail). Any thread.
logRead readLogLines(int fd, uint64_t start, std::string_view tailBefore,
                     uint8_t source, logCollector& out,
                     size_t readSize = kLogReadChunk);

// The log view of two logs, the daemon's run log and the plug-in's log: the
// limit greatest lines of both by key, each ended by "\n", as a
// whole read of both files gives them. Between requests it keeps what the
// last one found in each file (its kept lines, where it stopped and the
// file's identity) and reads only what was appended since; a file that is
// not the same file grown at its end (another file, a smaller one, or other
// bytes at the start or just before the old end) is read whole again.
// Requests may run on any threads at once.
class logView {
 public:
  // readSize and limit: the size of the reads and the number of lines
  // answered.
  logView(std::string runLog, std::string pluginLog,
          size_t readSize = kLogReadChunk, size_t limit = kLogViewLines);
  ~logView();
  // The body of "/api/log".
  std::string body() KELOD_EXCLUDES(mu_);

  struct scan;  // what a read of one file found

 private:
  struct found;
  found update(uint8_t source, std::shared_ptr<const scan> last) const;
  static std::vector<const logEntry*> inOrder(const found& f);

  const std::string paths_[2];
  const size_t readSize_;
  const size_t limit_;
  // What the latest request found in each file. A request copies the
  // pointers, reads without the lock and stores what it found: each scan is
  // never changed once stored, and any stored one is a true account of its
  // file at the time it was read.
  mutex mu_;
  std::shared_ptr<const scan> last_[2] KELOD_GUARDED_BY(mu_);
};

}  // namespace kelod
