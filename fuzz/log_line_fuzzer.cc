// Log lines as the log view reads them: logKey and logLine on each line, the
// bounded collector against a full sort, and collectLogFile (reading in small
// chunks, so that lines run across one or more chunk ends) against splitting
// the same text in memory.
//
// Input: one byte for the collector's limit, one byte that, when odd, also
// has the text read from a file in reads of 1 + (byte >> 1) bytes; then the
// text.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "statuspage/log_view.h"

namespace kelod::fuzz {
namespace {

using entry = logCollector::entry;

constexpr std::string_view kLabel = "keloplugin";
// What logLine puts before the text.
constexpr std::string_view kHead = "[keloplugin] ";

// The line's entry, checked against the line rules.
entry checkLine(std::string_view line) {
  entry e;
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

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = std::min(text.find('\n'), text.size());
    if (end > 0) lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// The kept entries are the `limit` greatest keys in ascending order, and each
// is a different one of the offered entries.
void checkCollected(const std::vector<entry>& offered, size_t limit,
                    const std::vector<entry>& got) {
  std::vector<std::string_view> keys;
  keys.reserve(offered.size());
  for (const entry& e : offered) keys.push_back(e.ts);
  // The greatest `limit` keys, ascending: those a full sort puts last.
  if (keys.size() > limit) {
    std::nth_element(keys.begin(), keys.end() - limit, keys.end());
    keys.erase(keys.begin(), keys.end() - limit);
  }
  std::sort(keys.begin(), keys.end());
  FUZZ_CHECK(got.size() == keys.size());
  for (size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(got[i].ts == keys[i]);
  if (got.empty()) return;

  // As multisets, the kept entries lie within the offered ones whose key is
  // at least the smallest kept key: both sorted, then merged.
  auto before = [](const entry* a, const entry* b) {
    return std::tie(a->ts, a->line) < std::tie(b->ts, b->line);
  };
  std::vector<const entry*> from, kept;
  for (const entry& e : offered) {
    if (e.ts >= got.front().ts) from.push_back(&e);
  }
  for (const entry& e : got) kept.push_back(&e);
  std::sort(from.begin(), from.end(), before);
  std::sort(kept.begin(), kept.end(), before);
  size_t j = 0;
  for (const entry* k : kept) {
    while (j < from.size() && before(from[j], k)) ++j;
    FUZZ_CHECK(j < from.size() && from[j]->ts == k->ts &&
               from[j]->line == k->line);
    ++j;
  }
}

void checkFile(std::string_view text, size_t limit, size_t readSize,
               const std::vector<entry>& inMemory) {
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
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  logCollector fromFile(limit);
  collectLogFile(path, kLabel, fromFile, readSize);
  std::vector<entry> got = fromFile.take();
  FUZZ_CHECK(got.size() == inMemory.size());
  for (size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(got[i].ts == inMemory[i].ts);
    FUZZ_CHECK(got[i].line == inMemory[i].line);
  }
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

  std::vector<std::string_view> lines = nonEmptyLines(text);
  std::vector<entry> offered;
  offered.reserve(lines.size());
  logCollector kept(limit);
  for (std::string_view l : lines) {
    offered.push_back(checkLine(l));
    kept.add(l, kLabel);
  }
  std::vector<entry> got = kept.take();
  checkCollected(offered, limit, got);
  if (fromFile) checkFile(text, limit, readSize, got);
  return 0;
}
