#include "statuspage/log_view.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace kelod {
namespace {

// A timed line carries no date; it sorts as if written on this day.
constexpr std::string_view kFixedDatePrefix = "2026-01-01 ";
constexpr size_t kDatedKeyLength = 19;
constexpr size_t kTimeLength = 8;
constexpr std::string_view kOwnPrefix = "kelod: ";

bool isDated(std::string_view l) {
  return l.size() >= kDatedKeyLength && l[4] == '-' && l[7] == '-' &&
         l[10] == ' ' && l[13] == ':';
}

bool isTimed(std::string_view l) {
  return l.size() >= kTimeLength && l[2] == ':' && l[5] == ':';
}

using entry = logCollector::entry;

bool greaterKey(const entry& a, const entry& b) { return a.ts > b.ts; }

}  // namespace

void logKey(std::string_view line, std::string& key) {
  if (!isDated(line) && isTimed(line)) {
    key.assign(kFixedDatePrefix);
    key.append(line.substr(0, kTimeLength));
    return;
  }
  key.assign(line.substr(0, kDatedKeyLength));
}

std::string logLine(std::string_view line, std::string_view label) {
  std::string_view text = line;
  if (isDated(line)) text = trimSpace(line.substr(kDatedKeyLength));
  if (text.substr(0, kOwnPrefix.size()) == kOwnPrefix) {
    text.remove_prefix(kOwnPrefix.size());
  }
  std::string out;
  out.reserve(label.size() + 3 + text.size());
  out.append("[").append(label).append("] ").append(text);
  return out;
}

void logCollector::add(std::string_view line, std::string_view label) {
  if (limit_ == 0) return;
  logKey(line, key_);
  // Only a key above the smallest kept one can make it into a full set; the
  // shown line is built only then.
  if (heap_.size() == limit_) {
    if (key_ <= heap_.front().ts) return;
    std::pop_heap(heap_.begin(), heap_.end(), greaterKey);
    heap_.pop_back();
  }
  heap_.push_back({key_, logLine(line, label)});
  std::push_heap(heap_.begin(), heap_.end(), greaterKey);
}

std::vector<logCollector::entry> logCollector::take() {
  std::vector<entry> out = std::move(heap_);
  heap_.clear();
  std::sort(out.begin(), out.end(),
            [](const entry& a, const entry& b) { return a.ts < b.ts; });
  return out;
}

void collectLogFile(const std::string& path, std::string_view label,
                    logCollector& out, size_t readSize) {
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  readSize = std::max<size_t>(readSize, 1);
  auto buf = std::make_unique<char[]>(readSize);
  std::string partial;  // a line that runs past the end of the last chunk
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), readSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      std::string_view line = chunk.substr(0, nl);
      if (!partial.empty()) {
        partial.append(line);
        line = partial;
      }
      if (!line.empty()) out.add(line, label);
      partial.clear();
      chunk.remove_prefix(nl + 1);
    }
    partial.append(chunk);
  }
  if (!partial.empty()) out.add(partial, label);
}

std::string logView(const packagePaths& pkg) {
  logCollector kept(kLogViewLines);
  collectLogFile(pkg.runLog, "kelod", kept);
  collectLogFile(kPluginLog, "keloplugin", kept);
  std::string body;
  for (const entry& e : kept.take()) body.append(e.line).append("\n");
  return body;
}

}  // namespace kelod
