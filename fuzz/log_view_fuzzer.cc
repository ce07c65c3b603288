// The log view kept between requests against a whole read: random sequences
// of appends, rewrites in place, truncations, replacements and removals of
// both logs, with requests of one view among them; every answer must be
// exactly what sorting every line of both files gives.
//
// The view takes a file for the one it read before grown at its end when
// the file's identity, its first bytes and those just before where the last
// read stopped are unchanged; a change in place that keeps all three is the
// one it cannot see without reading the file whole. Such a change is made
// here, like a real writer's, by replacing the file instead.
//
// Input: one byte for the size of the reads (1 to 128, or the view's own
// when 255), one for the number of lines answered (1 to 8, or the view's
// own when 0 mod 9); then steps of an operation byte, a length byte and that
// many bytes of text. Operation: bits 0-2 the change (0, 1, 2 append, 3
// write in place, 4 replace, 5 truncate to length % (size + 1), 6 remove, 7
// none), bit 3 the file, bit 4 a request after the change. A request ends
// every input.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "fuzz/fuzz_util.h"
#include "statuspage/log_view.h"

namespace kelod::fuzz {
namespace {

struct keyed {
  std::string ts;
  std::string line;
};

// The whole read: every non-empty line of both files, a stable sort by key,
// the last `limit`.
std::string wholeRead(const std::string (&content)[2], size_t limit) {
  static const char* const kLabels[] = {"kelod", "keloplugin"};
  std::vector<keyed> all;
  for (int i = 0; i < 2; ++i) {
    std::string_view text = content[i];
    for (size_t pos = 0; pos < text.size();) {
      size_t end = std::min(text.find('\n', pos), text.size());
      if (end > pos) {
        keyed k;
        logKey(text.substr(pos, end - pos), k.ts);
        k.line = logLine(text.substr(pos, end - pos), kLabels[i]);
        all.push_back(std::move(k));
      }
      pos = end + 1;
    }
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const keyed& a, const keyed& b) { return a.ts < b.ts; });
  std::string body;
  size_t from = all.size() > limit ? all.size() - limit : 0;
  for (size_t i = from; i < all.size(); ++i) body += all[i].line + "\n";
  return body;
}

// One log: its path, what it holds (nullopt: missing), and what it held and
// which file it was at the last request.
struct logFile {
  std::string path;
  std::optional<std::string> content;
  std::optional<std::string> seen;
  ino_t seenIno = 0;
};

void writeWhole(const std::string& path, std::string_view text, int flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  FUZZ_CHECK(fd >= 0);
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  FUZZ_CHECK(::close(fd) == 0);
}

void replace(logFile& f, std::string_view text) {
  std::string tmp = f.path + ".new";
  writeWhole(tmp, text, O_TRUNC);
  FUZZ_CHECK(::rename(tmp.c_str(), f.path.c_str()) == 0);
  f.content = std::string(text);
}

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether the file changed in place since the last request in the one way
// the view cannot see: the same file, no shorter, with the same first bytes
// and the same bytes before where that request stopped, yet other bytes
// before it.
bool unseenChange(const logFile& f) {
  if (!f.seen || !f.content || inodeOf(f.path) != f.seenIno) return false;
  const std::string& was = *f.seen;
  const std::string& now = *f.content;
  size_t end = was.rfind('\n') + 1;  // 0 when there is none
  size_t check = std::min(end, kLogCheckBytes);
  return now.size() >= end && now.compare(0, check, was, 0, check) == 0 &&
         now.compare(end - check, check, was, end - check, check) == 0 &&
         now.compare(0, end, was, 0, end) != 0;
}

void change(logFile& f, uint8_t op, std::string_view text) {
  switch (op & 7) {
    case 0:
    case 1:
    case 2:
      writeWhole(f.path, text, O_APPEND);
      f.content = f.content.value_or("") + std::string(text);
      break;
    case 3:
      writeWhole(f.path, text, O_TRUNC);
      f.content = std::string(text);
      break;
    case 4:
      replace(f, text);
      break;
    case 5:
      if (f.content) {
        size_t size = text.size() % (f.content->size() + 1);
        FUZZ_CHECK(::truncate(f.path.c_str(), static_cast<off_t>(size)) == 0);
        f.content->resize(size);
      }
      break;
    case 6:
      ::unlink(f.path.c_str());
      f.content.reset();
      break;
  }
}

void request(logView& view, logFile (&files)[2], size_t limit) {
  std::string content[2];
  for (int i = 0; i < 2; ++i) {
    logFile& f = files[i];
    if (unseenChange(f)) replace(f, *f.content);
    content[i] = f.content.value_or("");
  }
  FUZZ_CHECK(view.body() == wholeRead(content, limit));
  for (logFile& f : files) {
    f.seen = f.content;
    f.seenIno = inodeOf(f.path);
  }
}

// The two logs' directory: in memory where there is a /dev/shm, since every
// input creates, renames and removes files.
const std::string& scratchDir() {
  // Never destroyed: the handler that removes it runs after static
  // destructors.
  static const std::string& dir = *new std::string([] {
    const char* tmp = getenv("TMPDIR");
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                       : tmp && *tmp                 ? tmp
                                                     : "/tmp";
    std::string tmpl = base + "/kelod-log-view-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr);
    std::atexit([] { removeAll(scratchDir()); });
    return tmpl;
  }());
  return dir;
}

}  // namespace
}  // namespace kelod::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelod;
  using namespace kelod::fuzz;
  if (size < 2) return 0;
  size_t readSize = data[0] == 255 ? kLogReadChunk : 1 + data[0] % 128;
  size_t limit = data[1] % 9 == 0 ? kLogViewLines : data[1] % 9;
  logFile files[2] = {{scratchDir() + "/run.log", {}, {}, 0},
                      {scratchDir() + "/keloplugin.log", {}, {}, 0}};
  for (logFile& f : files) {
    ::unlink(f.path.c_str());
  }
  logView view(files[0].path, files[1].path, readSize, limit);
  for (size_t pos = 2; pos + 2 <= size;) {
    uint8_t op = data[pos];
    size_t len = std::min<size_t>(data[pos + 1], size - pos - 2);
    std::string_view text = asText(data + pos + 2, len);
    pos += 2 + len;
    change(files[(op >> 3) & 1], op, text);
    if (op & 16) request(view, files, limit);
  }
  request(view, files, limit);
  return 0;
}
