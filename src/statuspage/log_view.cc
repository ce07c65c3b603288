#include "statuspage/log_view.h"

#include <endian.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "core/strings.h"
#include "core/unique_fd.h"

namespace kelod {
namespace {

using word = uintptr_t;
constexpr word kOnes = ~word{0} / 0xff;  // 0x0101...01
constexpr word kLows = kOnes * 0x7f;     // 0x7f7f...7f
constexpr word kNewlines = kOnes * '\n';

// The word at p, from any address.
word loadWord(const char* p) {
  word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The high bit of each byte of w that is a line end, and no other bit: no
// borrow crosses bytes, so the last line end of a word is found without
// looking at its bytes one by one.
word newlineBits(word w) {
  word x = w ^ kNewlines;  // a zero byte where a line end is
  return ~(((x & kLows) + kLows) | x | kLows);
}

// The index in memory order of the last byte marked in bits (not zero).
size_t lastMarkedByte(word bits) {
  constexpr int kBits = std::numeric_limits<word>::digits;
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<size_t>(kBits - 1 - std::countl_zero(bits)) / 8;
  } else {
    return sizeof(word) - 1 - static_cast<size_t>(std::countr_zero(bits)) / 8;
  }
}

// The last line end in [p, p + n), or nullptr. A word at a time: the
// router's C library (musl) searches backwards one byte at a time, which
// made a first scan of a large log cost three to four times `wc -l`.
const char* lastNewline(const char* p, size_t n) {
  for (; n >= sizeof(word); n -= sizeof(word)) {
    const char* at = p + n - sizeof(word);
    if (word bits = newlineBits(loadWord(at))) {
      return at + lastMarkedByte(bits);
    }
  }
  while (n > 0) {
    if (p[n - 1] == '\n') return p + n - 1;
    --n;
  }
  return nullptr;
}

// The bytes of a line gathered from several reads that are kept: the cap,
// and enough after it to tell whether the cap falls inside a character.
constexpr size_t kGatheredCap = kLogLineCap + 4;

// A timed line carries no date; it sorts as if written on this day.
constexpr std::string_view kFixedDatePrefix = "2026-01-01 ";
constexpr size_t kDatedKeyLength = 19;
constexpr size_t kTimeLength = 8;
constexpr std::string_view kOwnPrefix = "kelod: ";
constexpr std::string_view kLabels[2] = {"kelod", "keloplugin"};
constexpr int kSourceShift = 56;
// The least buffer of a read of what was appended.
constexpr uint64_t kSmallRead = 4096;

bool isDated(std::string_view l) {
  return l.size() >= kDatedKeyLength && l[4] == '-' && l[7] == '-' &&
         l[10] == ' ' && l[13] == ':';
}

bool isTimed(std::string_view l) {
  return l.size() >= kTimeLength && l[2] == ':' && l[5] == ':';
}

// Up to eight bytes as a big-endian number, padded with zeros.
constexpr uint64_t bigEndian(std::string_view s) {
  uint64_t w = 0;
  for (size_t i = 0; i < 8; ++i) {
    w = (w << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  }
  return w;
}

// Eight bytes at p as a big-endian number.
uint64_t load64(const char* p) {
  uint64_t w;
  memcpy(&w, p, sizeof w);
  return be64toh(w);
}

bool entryBefore(const logEntry* a, const logEntry* b) {
  return logBefore(*a, *b);
}

// Reads exactly n bytes at offset into p; false on an error or when the
// file ends before.
bool readAt(int fd, char* p, size_t n, uint64_t offset) {
  for (size_t done = 0; done < n;) {
    ssize_t got =
        ::pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Whether the file holds want at offset.
bool holdsAt(int fd, uint64_t offset, std::string_view want) {
  std::string got(want.size(), '\0');
  return readAt(fd, got.data(), got.size(), offset) && got == want;
}

// Copies the bytes of [from, to) that data, read at offset pos, holds to
// out, which holds [from, to).
void copyOverlap(std::string_view data, uint64_t pos, uint64_t from,
                 uint64_t to, char* out) {
  uint64_t lo = std::max(pos, from);
  uint64_t hi = std::min(pos + data.size(), to);
  if (lo >= hi) return;
  memcpy(out + (lo - from), data.data() + (lo - pos), hi - lo);
}

// Bytes gathered from the back: each piece goes before those gathered so
// far, in time proportional to the bytes however many pieces there are.
class backText {
 public:
  void prepend(std::string_view piece) {
    if (piece.size() > from_) grow(piece.size());
    from_ -= piece.size();
    std::copy(piece.begin(), piece.end(),
              buf_.begin() + static_cast<std::ptrdiff_t>(from_));
  }
  std::string_view view() const { return std::string_view(buf_).substr(from_); }
  bool empty() const { return from_ == buf_.size(); }
  // Drops all but the first n bytes gathered.
  void keepFront(size_t n) {
    if (buf_.size() - from_ > n) buf_.resize(from_ + n);
  }
  // Empties it; the bytes stay readable until the next prepend().
  void clear() { from_ = buf_.size(); }

 private:
  void grow(size_t more) {
    size_t used = buf_.size() - from_;
    std::string bigger(std::max(2 * buf_.size(), used + more), '\0');
    std::copy(buf_.end() - static_cast<std::ptrdiff_t>(used), buf_.end(),
              bigger.end() - static_cast<std::ptrdiff_t>(used));
    buf_.swap(bigger);
    from_ = buf_.size() - used;
  }

  std::string buf_;
  size_t from_ = 0;  // where the gathered bytes begin in buf_
};

}  // namespace

// Every line is keyed, and most are long enough for whole-word loads: a
// dated or other line keeps its first 19 bytes, a timed line its first 8
// after the fixed date.
packedLogKey packLogKey(std::string_view line) {
  const char* p = line.data();
  if (!isDated(line) && isTimed(line)) {
    constexpr uint64_t kDate0 = bigEndian(kFixedDatePrefix.substr(0, 8));
    constexpr uint64_t kDate1 = bigEndian(kFixedDatePrefix.substr(8));
    uint64_t time = load64(p);
    return {{kDate0, kDate1 | (time >> 24), (time << 40) | kDatedKeyLength}};
  }
  if (line.size() >= kDatedKeyLength) {
    uint64_t tail = (load64(p + 11) << 40) | kDatedKeyLength;
    return {{load64(p), load64(p + 8), tail}};
  }
  char b[24] = {};
  memcpy(b, p, line.size());
  return {{load64(b), load64(b + 8),
           (load64(b + 16) & ~uint64_t{0xff}) | line.size()}};
}

std::string logKeyText(const packedLogKey& key) {
  std::string out;
  for (uint64_t w : key.w) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      out += static_cast<char>(w >> shift);
    }
  }
  out.resize(static_cast<unsigned char>(out[23]));
  return out;
}

void logKey(std::string_view line, std::string& key) {
  key = logKeyText(packLogKey(line));
}

size_t logLineKept(std::string_view head, uint64_t size) {
  if (size <= kLogLineCap) return static_cast<size_t>(size);
  return utf8Prefix(head, kLogLineCap);
}

std::string logLine(std::string_view head, std::string_view label,
                    uint64_t size) {
  size_t kept = logLineKept(head, size);
  std::string_view line = head.substr(0, kept);
  std::string_view text = line;
  if (isDated(line)) text = trimSpace(line.substr(kDatedKeyLength));
  if (text.substr(0, kOwnPrefix.size()) == kOwnPrefix) {
    text.remove_prefix(kOwnPrefix.size());
  }
  std::string more;
  if (kept < size) more = "… (" + std::to_string(size - kept) + " more bytes)";
  std::string out;
  out.reserve(label.size() + 3 + text.size() + more.size());
  out.append("[").append(label).append("] ").append(text).append(more);
  return out;
}

void logCollector::add(std::string_view line, uint64_t at, uint64_t size) {
  if (limit_ == 0) return;
  packedLogKey key = packLogKey(line);
  // Once the set is full, what does not exceed its smallest entry can never
  // be kept; most lines of a long log end here.
  if (full_ && (key < lowKey_ || (key == lowKey_ && at < lowAt_))) return;
  kept_.push_back({{key, at, {}}, line.substr(0, logLineKept(line, size)), size});
  if (kept_.size() >= 2 * limit_) prune(limit_);
}

void logCollector::keepAbove(const logEntry& low) {
  full_ = true;
  lowKey_ = low.ts;
  lowAt_ = low.at;
}

void logCollector::prune(size_t keep) {
  auto before = [](const candidate& a, const candidate& b) {
    return logBefore(a.e, b.e);
  };
  if (kept_.size() > keep) {
    auto cut = kept_.end() - static_cast<std::ptrdiff_t>(keep);
    std::nth_element(kept_.begin(), cut, kept_.end(), before);
    for (auto c = kept_.begin(); c != cut; ++c) {
      if (c->raw.empty()) spare_.push_back(std::move(c->e.line));
    }
    kept_.erase(kept_.begin(), cut);
  }
  if (limit_ > 0 && kept_.size() == limit_) {
    const logEntry& low =
        std::min_element(kept_.begin(), kept_.end(), before)->e;
    full_ = true;
    lowKey_ = low.ts;
    lowAt_ = low.at;
  }
}

// The copies are made in strings that dropped lines left behind: the
// router's allocator gives a page back as soon as the last allocation on it
// is freed, and a fresh string per kept line cost two system calls and a
// page fault for every few dozen lines of a first scan.
void logCollector::settle() {
  prune(limit_);
  for (candidate& c : kept_) {
    if (c.raw.empty()) continue;
    if (!spare_.empty()) {
      c.e.line = std::move(spare_.back());
      spare_.pop_back();
    }
    c.e.line.assign(c.raw);
    c.raw = {};
  }
}

std::vector<logEntry> logCollector::take() {
  settle();
  std::vector<logEntry> out;
  out.reserve(kept_.size());
  for (candidate& c : kept_) {
    c.e.line = logLine(c.e.line, label_, c.size);
    out.push_back(std::move(c.e));
  }
  kept_.clear();
  spare_.clear();
  full_ = false;
  std::sort(out.begin(), out.end(), logBefore);
  return out;
}

// The file is read from its end back. In a log written in time order the
// latest lines then come first, and every earlier line falls below what is
// kept at its first comparison: a whole scan copies hardly a line, where a
// forward read kept, and copied, the last lines of every read.
logRead readLogLines(int fd, uint64_t start, std::string_view tailBefore,
                     uint8_t source, logCollector& out, size_t readSize) {
  logRead r;
  r.end = start;
  r.tail = tailBefore;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    r.failed = true;
    return r;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size <= start) return r;
  readSize = static_cast<size_t>(
      std::min<uint64_t>(std::max<size_t>(readSize, 1), size - start));
  std::unique_ptr<char[]> buf(new char[readSize]);
  const uint64_t place = uint64_t{source} << kSourceShift;
  const uint64_t headEnd =
      start + std::min<uint64_t>(kLogCheckBytes, size - start);
  char head[kLogCheckBytes], tail[kLogCheckBytes];
  uint64_t tailFrom = start;  // where the tail begins, once end is known
  bool ended = false;         // the last line end has been read
  // Of the bytes after the last line end, and of a line that begins
  // further back, only the first kGatheredCap are kept, and the number of
  // all: a line of any length costs no more memory than the cap.
  backText partial;  // the bytes after the last line end
  uint64_t partialSize = 0;
  backText carry;  // the end of a line that begins further back
  uint64_t carrySize = 0;
  // Puts piece before what g holds, keeping the first bytes.
  auto gather = [](backText& g, uint64_t& bytes, std::string_view piece) {
    if (piece.size() >= kGatheredCap) g.clear();
    g.prepend(piece.substr(0, kGatheredCap));
    g.keepFront(kGatheredCap);
    bytes += piece.size();
  };
  // A line from at to a line end: piece and what carry holds after it.
  auto offer = [&](std::string_view piece, uint64_t at) {
    std::string_view line = piece;
    uint64_t lineSize = piece.size();
    if (!carry.empty()) {
      lineSize += carrySize;
      if (piece.size() < kGatheredCap) {
        carry.prepend(piece);
        carry.keepFront(kGatheredCap);
        line = carry.view();
      }
    }
    if (lineSize > 0) out.add(line, place | at, lineSize);
    carry.clear();
    carrySize = 0;
  };
  // Reads aligned on start, the one at the end of the file shorter.
  for (uint64_t pos = start + (size - start - 1) / readSize * readSize;;
       pos -= readSize) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(readSize, size - pos));
    if (!readAt(fd, buf.get(), n, pos)) {
      r.failed = true;
      break;
    }
    std::string_view data(buf.get(), n);
    copyOverlap(data, pos, start, headEnd, head);
    size_t e = n;  // the line being read back ends at data[e] or beyond
    if (!ended) {
      const char* nl = lastNewline(data.data(), n);
      e = nl ? static_cast<size_t>(nl - data.data()) : 0;
      gather(partial, partialSize, data.substr(nl ? e + 1 : 0));
      if (nl) {
        ended = true;
        r.end = pos + e + 1;
        tailFrom =
            r.end - std::min<uint64_t>(kLogCheckBytes,
                                       r.end - start + tailBefore.size());
      }
    }
    if (ended) copyOverlap(data, pos, tailFrom, r.end, tail);
    while (const char* nl = lastNewline(data.data(), e)) {
      size_t s = static_cast<size_t>(nl - data.data()) + 1;
      offer(data.substr(s, e - s), pos + s);
      e = s - 1;
    }
    // Before buf and carry are written again.
    out.settle();
    gather(carry, carrySize, data.substr(0, e));
    if (pos == start) break;
  }
  if (!r.failed) {
    // start is where a line begins.
    if (ended) offer({}, start);
    r.head.assign(head, headEnd - start);
    if (ended) {
      size_t fromBefore =
          static_cast<size_t>(start > tailFrom ? start - tailFrom : 0);
      copyOverlap(tailBefore.substr(tailBefore.size() - fromBefore),
                  start - fromBefore, tailFrom, start, tail);
      r.tail.assign(tail, r.end - tailFrom);
    }
    r.partial.assign(partial.view());
    r.partialSize = partialSize;
  }
  out.settle();
  return r;
}

struct logView::scan {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t end = 0;        // where the read stopped: just past a line end
  std::string head, tail;  // the first bytes and those just before end
  // The greatest lines before end, ascending; shared with the scans after
  // this one as long as no later line is kept.
  std::shared_ptr<const std::vector<logEntry>> kept;
};

struct logView::found {
  std::shared_ptr<const scan> kept;  // to answer from
  bool lasting = false;              // kept may serve the next request
  std::optional<logEntry> partial;   // a last line without its line end
};

logView::logView(std::string runLog, std::string pluginLog, size_t readSize,
                 size_t limit)
    : paths_{std::move(runLog), std::move(pluginLog)},
      readSize_(readSize),
      limit_(limit) {}

logView::~logView() = default;

namespace {

// Whether the file open at fd, of status st, is the one scanned grown at its
// end: the same file, no shorter, and with the same bytes at its start and
// just before where the scan stopped.
bool sameFileGrown(int fd, const struct stat& st, const logView::scan& last) {
  return st.st_dev == last.dev && st.st_ino == last.ino &&
         static_cast<uint64_t>(st.st_size) >= last.end &&
         holdsAt(fd, 0, last.head) &&
         holdsAt(fd, last.end - last.tail.size(), last.tail);
}

// The greatest limit entries of two ascending lists, ascending.
std::vector<logEntry> mergeKept(const std::vector<logEntry>& old,
                                std::vector<logEntry> added, size_t limit) {
  std::vector<logEntry> out;
  out.reserve(old.size() + added.size());
  std::merge(old.begin(), old.end(), std::make_move_iterator(added.begin()),
             std::make_move_iterator(added.end()), std::back_inserter(out),
             logBefore);
  if (out.size() > limit) {
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
  }
  return out;
}

}  // namespace

logView::found logView::update(uint8_t source,
                               std::shared_ptr<const scan> last) const {
  found f;
  uniqueFd fd(::open(paths_[source].c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) return f;
  if (last && !sameFileGrown(fd.get(), st, *last)) last = nullptr;
  std::string_view label = kLabels[source];
  logCollector added(limit_, label);
  if (last && last->kept->size() == limit_ && limit_ > 0) {
    added.keepAbove(last->kept->front());
  }
  uint64_t start = last ? last->end : 0;
  // A buffer no larger than what there is to read: most requests find
  // little or nothing appended.
  uint64_t size = static_cast<uint64_t>(st.st_size);
  size_t readSize = static_cast<size_t>(std::min<uint64_t>(
      readSize_,
      std::max<uint64_t>(size > start ? size - start + 1 : 0, kSmallRead)));
  logRead r = readLogLines(fd.get(), start, last ? last->tail : "", source,
                           added, readSize);
  if (!r.partial.empty()) {
    f.partial = logEntry{packLogKey(r.partial),
                         (uint64_t{source} << kSourceShift) | r.end,
                         logLine(r.partial, label, r.partialSize)};
  }
  f.lasting = !r.failed;
  if (last && r.end == last->end) {
    f.kept = std::move(last);
    return f;
  }
  auto now = std::make_shared<scan>();
  now->dev = st.st_dev;
  now->ino = st.st_ino;
  now->end = r.end;
  std::vector<logEntry> kept = added.take();
  if (last) {
    now->head = last->head;
    // A first read that found fewer than kLogCheckBytes bytes of whole lines
    // kept fewer; the head grows with the file up to its full length, so
    // that the bytes just after a short first read are checked too.
    size_t want = static_cast<size_t>(
        std::min<uint64_t>(kLogCheckBytes, now->end));
    if (now->head.size() < want) {
      std::string head(want, '\0');
      if (readAt(fd.get(), head.data(), want, 0)) now->head = std::move(head);
    }
    now->kept = kept.empty()
                    ? last->kept
                    : std::make_shared<const std::vector<logEntry>>(
                          mergeKept(*last->kept, std::move(kept), limit_));
  } else {
    now->head = r.head.substr(0, std::min<uint64_t>(r.head.size(), r.end));
    now->kept = std::make_shared<const std::vector<logEntry>>(std::move(kept));
  }
  now->tail = std::move(r.tail);
  f.kept = std::move(now);
  return f;
}

// The entries of one file in ascending order: its kept lines, and the last
// line without its line end where it belongs among them.
std::vector<const logEntry*> logView::inOrder(const found& f) {
  std::vector<const logEntry*> out;
  if (f.kept) {
    out.reserve(f.kept->kept->size() + 1);
    for (const logEntry& e : *f.kept->kept) out.push_back(&e);
  }
  if (f.partial) {
    const logEntry* p = &*f.partial;
    out.insert(std::upper_bound(out.begin(), out.end(), p, entryBefore), p);
  }
  return out;
}

std::string logView::body() {
  std::shared_ptr<const scan> last[2];
  {
    mutexLock l(mu_);
    last[0] = last_[0];
    last[1] = last_[1];
  }
  found now[2] = {update(0, std::move(last[0])), update(1, std::move(last[1]))};
  {
    mutexLock l(mu_);
    for (size_t i = 0; i < 2; ++i) {
      last_[i] = now[i].lasting ? now[i].kept : nullptr;
    }
  }
  std::vector<const logEntry*> one = inOrder(now[0]), two = inOrder(now[1]);
  std::vector<const logEntry*> all;
  all.reserve(one.size() + two.size());
  std::merge(one.begin(), one.end(), two.begin(), two.end(),
             std::back_inserter(all), entryBefore);
  size_t from = all.size() > limit_ ? all.size() - limit_ : 0;
  // One allocation: under the router's allocator every step of a growing
  // string maps fresh pages and unmaps the old ones.
  size_t bytes = 0;
  for (size_t i = from; i < all.size(); ++i) bytes += all[i]->line.size() + 1;
  std::string body;
  body.reserve(bytes);
  for (size_t i = from; i < all.size(); ++i) {
    body.append(all[i]->line).append("\n");
  }
  return body;
}

}  // namespace kelod
