// Log lines as the log view reads them: logKey and logLine on each line,
// packed keys against the order of their bytes, the bounded collector
// against a full sort, and readLogLines (reading in small chunks, so that
// lines run across one or more chunk ends) against splitting the same text
// in memory.
//
// Input: one byte for the collector's limit, one byte that, when odd, also
// has the text read from a file in reads of 1 + (byte >> 1) bytes; then the
// text.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "statuspage/log_view.h"

namespace kelod::fuzz {
namespace {

struct entry {
  std::string ts;
  std::string line;
  uint64_t at;
};

constexpr std::string_view kLabel = "keloplugin";
// What logLine puts before the text.
constexpr std::string_view kHead = "[keloplugin] ";

// The line's entry, checked against the line rules.
entry checkLine(std::string_view line, uint64_t at) {
  entry e;
  e.at = at;
  logKey(line, e.ts);
  std::string_view key = e.ts;
  bool timed = key.size() == 19 && key.starts_with("2026-01-01 ") &&
               line.size() >= 8 && line[2] == ':' && line[5] == ':' &&
               key.substr(11) == line.substr(0, 8);
  FUZZ_CHECK(timed || key == line.substr(0, 19));

  e.line = logLine(line, kLabel);
  std::string_view shown = e.line;
  FUZZ_CHECK(shown.starts_with(kHead));
  // The shown text is a piece of the line: never invented, never longer.
  FUZZ_CHECK(line.find(shown.substr(kHead.size())) != std::string_view::npos);
  return e;
}

// The non-empty lines of text and their offsets; with complete, only those
// ended by "\n".
std::vector<std::pair<std::string_view, uint64_t>> nonEmptyLines(
    std::string_view text, bool complete) {
  std::vector<std::pair<std::string_view, uint64_t>> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      if (complete) break;
      end = text.size();
    }
    if (end > pos) lines.emplace_back(text.substr(pos, end - pos), pos);
    pos = end + 1;
  }
  return lines;
}

// The kept entries are exactly the `limit` last of a stable sort by key of
// everything offered, in that order.
void checkCollected(std::vector<entry> offered, size_t limit,
                    const std::vector<logEntry>& got) {
  std::stable_sort(offered.begin(), offered.end(),
                   [](const entry& a, const entry& b) { return a.ts < b.ts; });
  size_t from = offered.size() > limit ? offered.size() - limit : 0;
  FUZZ_CHECK(got.size() == offered.size() - from);
  for (size_t i = 0; i < got.size(); ++i) {
    const entry& want = offered[from + i];
    FUZZ_CHECK(logKeyText(got[i].ts) == want.ts);
    FUZZ_CHECK(got[i].at == want.at);
    FUZZ_CHECK(got[i].line == want.line);
  }
}

// Packed keys order as their bytes do.
void checkPackedOrder(const std::vector<entry>& offered) {
  for (size_t i = 1; i < offered.size(); ++i) {
    const entry& a = offered[i - 1];
    const entry& b = offered[i];
    packedLogKey pa = packLogKey(a.ts), pb = packLogKey(b.ts);
    FUZZ_CHECK((pa < pb) == (a.ts < b.ts));
    FUZZ_CHECK((pa == pb) == (a.ts == b.ts));
  }
}

// Reads text from a file and checks what readLogLines offers and finds
// against the in-memory collection of its complete lines.
void checkFile(std::string_view text, size_t limit, size_t readSize) {
  // One file for every input, emptied and written anew each time.
  static const int fd = memfd_create("log", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  for (size_t done = 0; done < text.size();) {
    ssize_t n = pwrite(fd, text.data() + done, text.size() - done,
                       static_cast<off_t>(done));
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  logCollector fromFile(limit, kLabel);
  logRead r = readLogLines(fd, 0, "", 0, fromFile, readSize);
  FUZZ_CHECK(!r.failed);
  std::vector<entry> offered;
  for (auto [l, at] : nonEmptyLines(text, true)) {
    offered.push_back(checkLine(l, at));
  }
  checkCollected(std::move(offered), limit, fromFile.take());

  size_t end = text.rfind('\n') + 1;  // 0 when there is none
  FUZZ_CHECK(r.end == end);
  FUZZ_CHECK(r.partial == text.substr(end));
  FUZZ_CHECK(r.head == text.substr(0, kLogCheckBytes));
  FUZZ_CHECK(r.tail == text.substr(end - std::min(end, kLogCheckBytes),
                                   std::min(end, kLogCheckBytes)));
}

}  // namespace
}  // namespace kelod::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelod;
  using namespace kelod::fuzz;
  if (size < 2) return 0;
  size_t limit = data[0] % 32;
  bool fromFile = data[1] & 1;
  size_t readSize = 1 + (data[1] >> 1);
  std::string_view text = asText(data + 2, size - 2);

  std::vector<entry> offered;
  logCollector kept(limit, kLabel);
  for (auto [l, at] : nonEmptyLines(text, false)) {
    offered.push_back(checkLine(l, at));
    kept.add(l, at);
  }
  checkPackedOrder(offered);
  checkCollected(offered, limit, kept.take());
  if (fromFile) checkFile(text, limit, readSize);
  return 0;
}
