// Log lines as the log view reads them: logKey and logLine on each line, the
// bounded collector against a full sort, and collectLogFile (which reads in
// chunks) against splitting the same text in memory.
//
// Input: one byte for the collector's limit, one byte that, when odd, also
// has the text read from a file, after a filler line that makes the file
// reader's first chunk end (byte >> 1) bytes into the text; then the text.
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

constexpr std::string_view kLabel = "keloplugin";
// The file reader's chunk size.
constexpr size_t kChunk = 64 * 1024;

// The line's entry, checked against the line rules.
entry checkLine(std::string_view line) {
  entry e;
  logKey(line, e.ts);
  const std::string& key = e.ts;
  bool timed = key.size() == 19 && key.substr(0, 11) == "2026-01-01 " &&
               line.size() >= 8 && line[2] == ':' && line[5] == ':' &&
               key.substr(11) == line.substr(0, 8);
  FUZZ_CHECK(timed || key == line.substr(0, 19));

  e.line = logLine(line, kLabel);
  std::string head = "[" + std::string(kLabel) + "] ";
  FUZZ_CHECK(e.line.substr(0, head.size()) == head);
  // The shown text is a piece of the line: never invented, never longer.
  FUZZ_CHECK(line.find(std::string_view(e.line).substr(head.size())) !=
             std::string_view::npos);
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
  std::vector<const std::string*> keys;
  for (const entry& e : offered) keys.push_back(&e.ts);
  std::sort(keys.begin(), keys.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  if (keys.size() > limit) keys.erase(keys.begin(), keys.end() - limit);
  FUZZ_CHECK(got.size() == keys.size());
  std::vector<bool> used(offered.size());
  for (size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(got[i].ts == *keys[i]);
    size_t j = 0;
    while (j < offered.size() && (used[j] || offered[j].ts != got[i].ts ||
                                  offered[j].line != got[i].line)) {
      ++j;
    }
    FUZZ_CHECK(j < offered.size());
    used[j] = true;
  }
}

void checkFile(std::string_view text, size_t limit,
               const std::vector<entry>& inMemory) {
  int fd = memfd_create("log", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  logCollector fromFile(limit);
  collectLogFile("/proc/self/fd/" + std::to_string(fd), kLabel, fromFile);
  close(fd);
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
  std::string text;
  // One allocation, below the allocator's size for mapping each block anew.
  text.reserve((fromFile ? kChunk : 0) + size);
  if (fromFile) {
    size_t into = data[1] >> 1;
    text.assign(kChunk - into - 1, 'x');
    text += '\n';
  }
  text.append(asText(data + 2, size - 2));

  std::vector<entry> offered;
  logCollector kept(limit);
  for (std::string_view l : nonEmptyLines(text)) {
    offered.push_back(checkLine(l));
    kept.add(l, kLabel);
  }
  std::vector<entry> got = kept.take();
  checkCollected(offered, limit, got);
  if (fromFile) checkFile(text, limit, got);
  return 0;
}
