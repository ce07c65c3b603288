#include "statuspage/log_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "core/fs.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace kelod {
namespace {

struct shown {
  std::string ts;
  std::string line;
};

shown classify(std::string_view line, std::string_view label) {
  shown e;
  logKey(line, e.ts);
  e.line = logLine(line, label);
  return e;
}

TEST(LogLine, ClassifiedByBytePositions) {
  const struct {
    const char* label;
    std::string in;
    const char* ts;
    const char* line;
  } cases[] = {
      {"kelod", "2025-04-08 09:32:11 kelod: cache updated",
       "2025-04-08 09:32:11", "[kelod] cache updated"},
      {"keloplugin", "12:00:01 connected", "2026-01-01 12:00:01",
       "[keloplugin] 12:00:01 connected"},
      {"kelod", "kelod: shutting down", "kelod: shutting dow",
       "[kelod] shutting down"},
      // Exactly 19 bytes: a dated line with nothing after its key.
      {"kelod", "2025-04-08 09:32:11", "2025-04-08 09:32:11", "[kelod] "},
      // A date and a time without seconds is too short to be dated.
      {"kelod", "2025-04-08 09:32", "2025-04-08 09:32",
       "[kelod] 2025-04-08 09:32"},
      // Only the four positions are tested, so this is a dated line.
      {"keloplugin", "2025-04-08 09:32 started", "2025-04-08 09:32 st",
       "[keloplugin] arted"},
      // Blanks, then the daemon's prefix: both go, from either source.
      {"keloplugin", "2025-04-08 09:32:11    kelod: x ", "2025-04-08 09:32:11",
       "[keloplugin] x"},
      // Carriage returns: trimmed with the text of a dated line only.
      {"kelod", "2025-04-08 09:32:11 up\r", "2025-04-08 09:32:11",
       "[kelod] up"},
      {"kelod", "12:00:01 up\r", "2026-01-01 12:00:01",
       "[kelod] 12:00:01 up\r"},
      {"kelod", "plain\r", "plain\r", "[kelod] plain\r"},
      {"kelod", "kelod:no blank", "kelod:no blank", "[kelod] kelod:no blank"},
      {"kelod", "kelod: ", "kelod: ", "[kelod] "},
      // Digits are not tested; nor is the second colon of a dated line.
      {"kelod", "ab:cd:efgh", "2026-01-01 ab:cd:ef", "[kelod] ab:cd:efgh"},
      {"kelod", "xxxx-xx-xx xx:xxxxxtail", "xxxx-xx-xx xx:xxxxx",
       "[kelod] tail"},
      {"kelod", "12:00:0", "12:00:0", "[kelod] 12:00:0"},
      // A dated line whose time is also in timed form stays dated.
      {"kelod", "12:3-:7-90 12:45678extra", "12:3-:7-90 12:45678",
       "[kelod] extra"},
      {"kelod", "2025-04-08 09:32:11\tkelod:  two", "2025-04-08 09:32:11",
       "[kelod]  two"},
      {"keloplugin", "12:00:01 kelod: x", "2026-01-01 12:00:01",
       "[keloplugin] 12:00:01 kelod: x"},
      {"kelod", "kelod: 12:00:01 x", "kelod: 12:00:01 x", "[kelod] 12:00:01 x"},
      {"kelod",
       "a\xff\xfe"
       "b",
       "a\xff\xfe"
       "b",
       "[kelod] a\xff\xfe"
       "b"},
  };
  for (const auto& c : cases) {
    shown e = classify(c.in, c.label);
    EXPECT_EQ(e.ts, c.ts) << c.in;
    EXPECT_EQ(e.line, c.line) << c.in;
  }
}

// A line longer than the cap shows its first 512 bytes (fewer when the cap
// would split a UTF-8 character) and how many bytes were left out; its key
// is that of the whole line.
TEST(LogLine, LongLinesAreCutAtTheCap) {
  const std::string a511(511, 'a'), a512(512, 'a');
  const struct {
    const char* name;
    std::string in;
    std::string line;
  } cases[] = {
      {"exactly the cap", a512, "[kelod] " + a512},
      {"one byte over", a512 + "b", "[kelod] " + a512 + "… (1 more bytes)"},
      {"a dated line", "2025-04-08 09:32:11 kelod: " + std::string(700, 'b'),
       "[kelod] " + std::string(512 - 27, 'b') + "… (215 more bytes)"},
      {"a character across the cap", a511 + "中" + std::string(10, 'x'),
       "[kelod] " + a511 + "… (13 more bytes)"},
      {"a character that ends at the cap", a511.substr(2) + "中x",
       "[kelod] " + a511.substr(2) + "中… (1 more bytes)"},
  };
  for (const auto& c : cases) {
    shown e = classify(c.in, "kelod");
    EXPECT_EQ(e.line, c.line) << c.name;
    std::string key;
    logKey(c.in, key);
    EXPECT_EQ(e.ts, key) << c.name;
  }
}

// Packed keys compare as their bytes do, also where padding and length
// meet: a key that is a prefix of another, NUL bytes, bytes above 0x7f.
TEST(LogKey, PackedOrderIsByteOrder) {
  const std::string keys[] = {
      "",
      std::string("\0", 1),
      std::string("a\0", 2),
      "a",
      "ab",
      std::string("ab\0", 3),
      std::string("ab\0c", 4),
      "abc",
      "2025-04-08 09:32",
      "2025-04-08 09:32:11",
      "2025-04-08 09:32:1\xff",
      "2026-01-01 12:00:01",
      "kelod: shutting dow",
      "\x7f",
      "\x80",
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
      "\xff\xff",
  };
  for (const std::string& a : keys) {
    EXPECT_EQ(logKeyText(packLogKey(a)), a.substr(0, 19));
    for (const std::string& b : keys) {
      EXPECT_EQ(packLogKey(a) < packLogKey(b), a < b) << a << " / " << b;
      EXPECT_EQ(packLogKey(a) == packLogKey(b), a == b) << a << " / " << b;
    }
  }
}

TEST(LogCollector, KeepsTheGreatestInAscendingOrder) {
  logCollector kept(200, "keloplugin");
  // 250 timed lines, offered in a scrambled order.
  std::vector<int> seconds(250);
  for (size_t i = 0; i < seconds.size(); ++i) seconds[i] = static_cast<int>(i);
  std::shuffle(seconds.begin(), seconds.end(), std::mt19937(7));
  std::vector<std::string> lines;  // kept unchanged until settled
  char buf[32];
  for (int s : seconds) {
    snprintf(buf, sizeof buf, "10:%02d:%02d line %d", s / 60, s % 60, s);
    lines.push_back(buf);
  }
  for (size_t i = 0; i < lines.size(); ++i) kept.add(lines[i], i);
  std::vector<logEntry> got = kept.take();
  ASSERT_EQ(got.size(), 200u);
  for (size_t i = 0; i < got.size(); ++i) {
    int s = static_cast<int>(i) + 50;
    snprintf(buf, sizeof buf, "2026-01-01 10:%02d:%02d", s / 60, s % 60);
    EXPECT_EQ(logKeyText(got[i].ts), buf);
  }
  EXPECT_EQ(got.back().line, "[keloplugin] 10:04:09 line 249");
}

// Of lines with equal keys the later ones are kept, whatever the order in
// which they are offered.
TEST(LogCollector, EqualKeysKeepTheLaterLines) {
  for (bool backwards : {false, true}) {
    logCollector kept(3, "kelod");
    std::vector<std::string> lines;
    for (int i = 0; i < 6; ++i)
      lines.push_back("same key " + std::to_string(i));
    for (size_t n = 0; n < lines.size(); ++n) {
      size_t i = backwards ? lines.size() - 1 - n : n;
      kept.add(lines[i], i);
    }
    std::vector<logEntry> got = kept.take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].line, "[kelod] same key 3");
    EXPECT_EQ(got[2].line, "[kelod] same key 5");
  }
}

// What a whole read of both files gives: every non-empty line classified,
// a stable sort by key, the last kLogViewLines, each with "\n".
std::string referenceBody(const std::string& runLog,
                          const std::string& pluginLog) {
  std::vector<shown> all;
  const std::pair<const std::string&, const char*> sources[] = {
      {runLog, "kelod"}, {pluginLog, "keloplugin"}};
  for (const auto& [content, label] : sources) {
    for (std::string_view l : splitAll(content, '\n')) {
      if (!l.empty()) all.push_back(classify(l, label));
    }
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const shown& a, const shown& b) { return a.ts < b.ts; });
  std::string body;
  size_t from = all.size() > kLogViewLines ? all.size() - kLogViewLines : 0;
  for (size_t i = from; i < all.size(); ++i) body += all[i].line + "\n";
  return body;
}

class LogFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "kelod-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    paths_[0] = joinPath({dir_, "run.log"});
    paths_[1] = joinPath({dir_, "keloplugin.log"});
  }
  void TearDown() override { removeAll(dir_); }

  // The content of file i, empty when it is missing.
  std::string content(int i) {
    Result<std::string> r = readFile(paths_[i]);
    return r.ok() ? r.value() : "";
  }
  std::string reference() { return referenceBody(content(0), content(1)); }

  void write(int i, std::string_view text) {
    ASSERT_FALSE(writeFile(paths_[i], text, 0644));
  }
  void append(int i, std::string_view text) {
    uniqueFd fd(::open(paths_[i].c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_FALSE(writeAll(fd.get(), text, paths_[i]));
  }
  void replace(int i, std::string_view text) {
    ASSERT_FALSE(replaceFile(paths_[i], text, 0644));
  }

  std::string dir_;
  std::string paths_[2];
};

// Random logs built from a few keys (so that many keys are equal), lines of
// every class, CR line ends, blank lines, lines longer than a read and files
// with and without a final line end.
std::string randomLog(std::mt19937& rng, int lines) {
  static const char* kHeads[] = {
      "2025-04-08 09:32:11 ",
      "2025-04-08 09:32:12 kelod: ",
      "2025-04-07 23:59:59",
      "12:00:01 ",
      "12:00:02 ",
      "kelod: ",
      "kelod: shutting down",
      "=== start ===",
      "",
      "2025-04-08 09:32 ",
      "x",
      "2026-01-01 12:00:01",
  };
  std::uniform_int_distribution<int> head(0, std::size(kHeads) - 1);
  std::uniform_int_distribution<int> len(0, 40);
  std::uniform_int_distribution<int> odd(0, 99);
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += kHeads[head(rng)];
    int n = odd(rng) == 0 ? 140000 + len(rng) : len(rng);
    for (int j = 0; j < n; ++j) out += static_cast<char>('a' + (i + j) % 26);
    if (odd(rng) < 5) out += '\r';
    if (odd(rng) < 3) out += '\n';  // a blank line after this one
    out += '\n';
  }
  if (odd(rng) < 50 && !out.empty()) out.pop_back();
  return out;
}

// A first request reads both files whole; its answer is exactly that of
// sorting every line, whatever the size of the reads.
TEST_F(LogFiles, WholeReadEqualsSortingEverything) {
  std::mt19937 rng(20250408);
  std::uniform_int_distribution<int> lines(0, 400);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    write(0, randomLog(rng, lines(rng)));
    write(1, randomLog(rng, lines(rng)));
    for (size_t readSize : {size_t{0}, size_t{7}, kLogReadChunk}) {
      // Reads of a few bytes are slow: in a few rounds only.
      if (readSize < 100 && round % (readSize == 0 ? 30 : 10) != 0) continue;
      EXPECT_EQ(logView(paths_[0], paths_[1], readSize).body(), reference())
          << readSize;
    }
  }
}

TEST_F(LogFiles, SplitsOnlyAtLineFeeds) {
  std::string longLine(300000, 'y');
  write(0, "\n\n2025-04-08 09:32:11 a\n\n" + longLine + "\nlast");
  write(1, "");
  EXPECT_EQ(logView(paths_[0], paths_[1]).body(),
            "[kelod] a\n[kelod] last\n[kelod] " + longLine.substr(0, 512) +
                "… (299488 more bytes)\n");
}

TEST_F(LogFiles, MissingSourcesAddNothing) {
  EXPECT_EQ(logView(paths_[0], paths_[1]).body(), "");
  EXPECT_EQ(logView(dir_, dir_).body(), "");  // a directory can't be read
}

// A read from where an earlier one stopped, in reads of a few bytes to a
// whole file: the lines it offers, where it stops, the line still being
// written and the bytes kept to recognise the file, against the same text
// split in memory. tailBefore is what the earlier read kept.
TEST_F(LogFiles, ReadFromAnOffsetFindsWhatASplitFinds) {
  const std::string longLine(200, 'w');
  const std::string line70 = "2025-04-08 09:32:11 " + std::string(50, 's');
  const struct {
    std::string text;
    size_t start;
  } cases[] = {
      {"", 0},
      {"no line end", 0},
      {"a\nb\n", 0},
      {"a\nb\n", 2},
      {"a\nb\n", 4},  // nothing beyond
      {"\n\n\nabc", 1},
      {longLine + "\nz", 0},
      {"x\n" + longLine + "\n" + longLine, 2},
      // The kept bytes before the new end reach back before start.
      {line70 + "\nshort\n", line70.size() + 1},
      {line70 + "\n12:00:01 b\n\nc\npartial", line70.size() + 1},
  };
  for (const auto& c : cases) {
    write(0, c.text);
    uniqueFd fd(::open(paths_[0].c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::string_view text = c.text;
    size_t last = text.substr(c.start).rfind('\n');
    size_t end = last == std::string_view::npos ? c.start : c.start + last + 1;
    std::string_view before = text.substr(0, c.start);
    before = before.substr(before.size() - std::min<size_t>(before.size(), 64));
    for (size_t readSize : {size_t{1}, size_t{3}, size_t{64}, size_t{4096}}) {
      SCOPED_TRACE(testing::Message() << c.text << " from " << c.start
                                      << ", reads of " << readSize);
      logCollector kept(1000, "kelod");
      logRead r = readLogLines(fd.get(), c.start, before, 1, kept, readSize);
      EXPECT_FALSE(r.failed);
      EXPECT_EQ(r.end, end);
      EXPECT_EQ(r.partial, text.substr(end));
      EXPECT_EQ(r.head, text.substr(c.start, 64));
      EXPECT_EQ(r.tail,
                text.substr(0, end).substr(end - std::min<size_t>(end, 64)));
      std::vector<std::string> want, got;
      for (size_t pos = c.start; pos < end;) {
        size_t e = text.find('\n', pos);
        if (e > pos) {
          want.push_back(std::to_string(pos) + " " +
                         logLine(text.substr(pos, e - pos), "kelod"));
        }
        pos = e + 1;
      }
      for (const logEntry& e : kept.take()) {
        EXPECT_EQ(e.at >> 56, 1u);
        got.push_back(std::to_string(e.at & ((uint64_t{1} << 56) - 1)) + " " +
                      e.line);
      }
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want);
    }
  }
}

// One change of one of the two files between two requests.
struct logStep {
  enum { append, write, replace, remove } op;
  int file;
  std::string text;
};

// Sequences of changes, each followed by a request of the same view, which
// must answer what a whole read gives. "old" lines sort before "new" ones.
TEST_F(LogFiles, RequestsAfterChangesEqualAWholeRead) {
  std::string many;
  for (int i = 0; i < 300; ++i)
    many += "12:00:" + std::to_string(10 + i % 50) + " many\n";
  const std::string bytes64(64, 'z');
  const struct {
    const char* name;
    std::vector<logStep> steps;
  } cases[] = {
      {"a last line without its line end, completed later",
       {{logStep::write, 1, "12:00:01 one\n12:00:02 tw"},
        {logStep::append, 1, "o"},
        {logStep::append, 1, " done\n"},
        {logStep::append, 1, "12:00:00 three\n"}}},
      {"a line end alone completes the last line",
       {{logStep::write, 0, "2025-04-08 09:32:11 up"},
        {logStep::append, 0, "\n"},
        {logStep::append, 0, "\n\n"}}},
      {"replaced by a shorter file",
       {{logStep::write, 1, "12:00:05 old one\n12:00:06 old two\n"},
        {logStep::replace, 1, "12:00:01 new\n"}}},
      {"replaced by a longer file",
       {{logStep::write, 1, "12:00:05 old\n"},
        {logStep::replace, 1, "12:00:01 new one, longer than before\n"}}},
      {"truncated and grown past its old size",
       {{logStep::write, 0, "2025-04-08 09:32:11 old one\n"},
        {logStep::write, 0,
         "2025-04-08 09:32:12 new one\n2025-04-08 09:32:13 new two\n"}}},
      {"truncated to nothing, then grown",
       {{logStep::write, 1, "12:00:05 old\n"},
        {logStep::write, 1, ""},
        {logStep::append, 1, "12:00:01 new\n"}}},
      // The same size and the same bytes before the old end: only the start
      // of the file tells that it changed.
      {"rewritten at its start only",
       {{logStep::write, 1,
         "12:00:05 old " + bytes64 + "\n12:00:06 " + bytes64 + "\n"},
        {logStep::write, 1,
         "12:00:07 new " + bytes64 + "\n12:00:06 " + bytes64 + "\n"}}},
      {"rewritten at its end, then grown",
       {{logStep::write, 0, "12:00:05 " + bytes64 + "\n12:00:06 old\n"},
        {logStep::write, 0,
         "12:00:05 " + bytes64 + "\n12:00:07 new\n12:00:08 more\n"}}},
      // Only the file's identity tells this one from the old file grown.
      {"replaced by one with the same start and end",
       {{logStep::write, 1,
         "12:00:05 " + bytes64 + "\n12:00:01 old\n12:00:06 " + bytes64 + "\n"},
        {logStep::replace, 1,
         "12:00:05 " + bytes64 + "\n12:00:09 new\n12:00:06 " + bytes64 +
             "\n12:00:00 more\n"}}},
      {"removed, then written anew",
       {{logStep::write, 0, "12:00:05 old\n"},
        {logStep::remove, 0, ""},
        {logStep::append, 0, "12:00:04 new\n"}}},
      {"many lines, then smaller and equal keys",
       {{logStep::write, 1, many},
        {logStep::append, 1, "12:00:10 low\n12:00:59 high\n"},
        {logStep::append, 0, "12:00:59 other source\n"},
        {logStep::append, 1, many}}},
      // The first read sees 11 bytes; the check covers the 64 bytes at the
      // start once the file has them, so a rewrite just after the first
      // line, of the same length, is seen.
      {"a short first read, grown, then rewritten after its start",
       {{logStep::write, 1, "12:00:01 a\n"},
        {logStep::append, 1, "12:00:02 old " + bytes64 + "\n"},
        {logStep::write, 1,
         "12:00:01 a\n12:00:09 new " + bytes64 + "\n"}}},
      {"a long line written in pieces",
       {{logStep::write, 0, "12:00:01 " + std::string(300, 'x')},
        {logStep::append, 0, std::string(300, 'y')},
        {logStep::append, 0, std::string(3000, 'z') + "\n12:00:00 short\n"},
        {logStep::append, 1, "12:00:02 " + std::string(100000, 'w') + "\n"}}},
      {"nothing appended",
       {{logStep::write, 0, "2025-04-08 09:32:11 a\n"},
        {logStep::append, 0, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeFile(paths_[0]);
    removeFile(paths_[1]);
    logView view(paths_[0], paths_[1], 16);
    EXPECT_EQ(view.body(), "");
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const logStep& s = c.steps[i];
      switch (s.op) {
        case logStep::append:
          append(s.file, s.text);
          break;
        case logStep::write:
          write(s.file, s.text);
          break;
        case logStep::replace:
          replace(s.file, s.text);
          break;
        case logStep::remove:
          removeFile(paths_[s.file]);
          break;
      }
      EXPECT_EQ(view.body(), reference()) << "after step " << i;
    }
  }
}

// Requests at once on several threads, while both logs grow and one is
// replaced now and then: every answer is whole lines of the logs, and once
// the writing ends every thread answers what a whole read gives.
TEST_F(LogFiles, ConcurrentRequests) {
  write(0, "");
  write(1, "");
  logView view(paths_[0], paths_[1], 4096);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) {
      std::string line = std::to_string(10 + i % 60) + ":00:00 line " +
                         std::to_string(i) + "\n";
      append(i % 2, line);
      if (i % 700 == 699) replace(1, "12:00:00 fresh\n");
    }
    writing = false;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (writing) {
        std::string body = view.body();
        EXPECT_TRUE(body.empty() || body.back() == '\n');
        EXPECT_LE(std::count(body.begin(), body.end(), '\n'),
                  static_cast<std::ptrdiff_t>(kLogViewLines));
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  std::string want = reference();
  std::vector<std::string> got(3);
  readers.clear();
  for (size_t t = 0; t < got.size(); ++t) {
    readers.emplace_back([&, t] { got[t] = view.body(); });
  }
  for (auto& r : readers) r.join();
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace kelod
