#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"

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

// The shown line, "[label] " and the text: a dated line without its first 19
// bytes and trimmed, any other line whole; a leading "kelod: " is dropped.
// Pure.
std::string logLine(std::string_view line, std::string_view label);

// Keeps the `limit` entries with the greatest keys of everything offered,
// in memory bounded by the limit whatever the number of lines.
class logCollector {
 public:
  // One line of the log view: ts is the sort key, line the shown text.
  struct entry {
    std::string ts;
    std::string line;
  };

  explicit logCollector(size_t limit) : limit_(limit) {}
  // Offers one non-empty line of the source named label.
  void add(std::string_view line, std::string_view label);
  // The kept entries in ascending key order; equal keys in any order.
  std::vector<entry> take();

 private:
  size_t limit_;
  std::vector<entry> heap_;  // a min-heap on ts
  std::string key_;          // reused for every offered line
};

// The size of the reads of collectLogFile.
constexpr size_t kLogReadChunk = 64 * 1024;

// Streams the file at path through the collector in reads of readSize bytes
// (at least 1), line by line at every "\n", passing over empty lines. A file
// that can't be opened adds nothing.
void collectLogFile(const std::string& path, std::string_view label,
                    logCollector& out, size_t readSize = kLogReadChunk);

// The body of "/api/log": the run log under the package root and the
// plug-in's log,
// the last kLogViewLines lines by key, each ended by "\n". Any thread.
std::string logView(const packagePaths& pkg);

}  // namespace kelod
