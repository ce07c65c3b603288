#include "statuspage/log_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <random>

#include "core/fs.h"
#include "core/strings.h"

namespace kelod {
namespace {

using entry = logCollector::entry;

entry classify(std::string_view line, std::string_view label) {
  entry e;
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
    entry e = classify(c.in, c.label);
    EXPECT_EQ(e.ts, c.ts) << c.in;
    EXPECT_EQ(e.line, c.line) << c.in;
  }
}

TEST(LogCollector, KeepsTheGreatestInAscendingOrder) {
  logCollector kept(200);
  // 250 timed lines, offered in a scrambled order.
  std::vector<int> seconds(250);
  for (size_t i = 0; i < seconds.size(); ++i) seconds[i] = static_cast<int>(i);
  std::shuffle(seconds.begin(), seconds.end(), std::mt19937(7));
  char buf[32];
  for (int s : seconds) {
    snprintf(buf, sizeof buf, "10:%02d:%02d line %d", s / 60, s % 60, s);
    kept.add(buf, "keloplugin");
  }
  std::vector<entry> got = kept.take();
  ASSERT_EQ(got.size(), 200u);
  for (size_t i = 0; i < got.size(); ++i) {
    int s = static_cast<int>(i) + 50;
    snprintf(buf, sizeof buf, "2026-01-01 10:%02d:%02d", s / 60, s % 60);
    EXPECT_EQ(got[i].ts, buf);
  }
  EXPECT_EQ(got.back().line, "[keloplugin] 10:04:09 line 249");
}

// The whole-list reference: every line classified, sorted, the last `limit`.
std::vector<entry> referenceView(
    const std::vector<std::pair<std::string, const char*>>& sources,
    size_t limit) {
  std::vector<entry> all;
  for (const auto& [content, label] : sources) {
    for (std::string_view l : splitAll(content, '\n')) {
      if (!l.empty()) all.push_back(classify(l, label));
    }
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const entry& a, const entry& b) { return a.ts < b.ts; });
  if (all.size() > limit) {
    all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(limit));
  }
  return all;
}

// Equal up to the order of equal keys, and up to which of several lines with
// the smallest kept key made it in.
void expectSameView(const std::vector<entry>& got,
                    const std::vector<entry>& want,
                    const std::vector<entry>& everything) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].ts, want[i].ts) << i;
  if (got.empty()) return;
  const std::string& low = got.front().ts;
  std::multimap<std::string, std::string> gotLines, wantLines, lowLines;
  for (const entry& e : got) gotLines.emplace(e.ts, e.line);
  for (const entry& e : want) {
    if (e.ts != low) wantLines.emplace(e.ts, e.line);
  }
  for (const entry& e : everything) {
    if (e.ts == low) lowLines.emplace(e.ts, e.line);
  }
  for (const auto& [ts, line] : gotLines) {
    auto& from = ts == low ? lowLines : wantLines;
    auto range = from.equal_range(ts);
    auto it = std::find_if(range.first, range.second,
                           [&](const auto& kv) { return kv.second == line; });
    ASSERT_NE(it, range.second) << "unexpected " << line;
    from.erase(it);
  }
  EXPECT_TRUE(wantLines.empty());
}

class LogFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "kelod-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { removeAll(dir_); }

  std::vector<entry> stream(
      const std::vector<std::pair<std::string, const char*>>& sources,
      size_t limit) {
    logCollector kept(limit);
    int i = 0;
    for (const auto& [content, label] : sources) {
      std::string path = joinPath({dir_, std::to_string(i++)});
      EXPECT_FALSE(writeFile(path, content, 0644));
      collectLogFile(path, label, kept);
    }
    return kept.take();
  }

  std::string dir_;
};

// Random logs built from a few keys (so that many keys are equal), lines of
// every class, CR line ends, blank lines, lines longer than a read chunk and
// files with and without a final line end.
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
    int n = odd(rng) == 0 ? 70000 + len(rng) : len(rng);
    for (int j = 0; j < n; ++j) out += static_cast<char>('a' + (i + j) % 26);
    if (odd(rng) < 5) out += '\r';
    if (odd(rng) < 3) out += '\n';  // a blank line after this one
    out += '\n';
  }
  if (odd(rng) < 50 && !out.empty()) out.pop_back();
  return out;
}

TEST_F(LogFiles, StreamingEqualsSortingEverything) {
  std::mt19937 rng(20250408);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::uniform_int_distribution<int> lines(0, 400);
    std::vector<std::pair<std::string, const char*>> sources = {
        {randomLog(rng, lines(rng)), "kelod"},
        {randomLog(rng, lines(rng)), "keloplugin"}};
    for (size_t limit : {size_t{0}, size_t{1}, size_t{7}, kLogViewLines}) {
      std::vector<entry> everything = referenceView(sources, SIZE_MAX);
      expectSameView(stream(sources, limit), referenceView(sources, limit),
                     everything);
    }
  }
}

TEST_F(LogFiles, SplitsOnlyAtLineFeeds) {
  std::string longLine(150000, 'y');
  std::vector<entry> got =
      stream({{"\n\n2025-04-08 09:32:11 a\n\n" + longLine + "\nlast", "kelod"},
              {"", "keloplugin"}},
             kLogViewLines);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].line, "[kelod] a");
  EXPECT_EQ(got[1].line, "[kelod] last");
  EXPECT_EQ(got[2].line, "[kelod] " + longLine);
}

// Lines across one or many read ends, and a last line without a line end,
// come out the same whatever the size of the reads.
TEST_F(LogFiles, ReadSizeChangesNothing) {
  std::string path = joinPath({dir_, "log"});
  ASSERT_FALSE(writeFile(path,
                         "\n12:00:01 one\n\n2025-04-08 09:32:11 kelod: two\r\n"
                         "a somewhat longer third line\nlast",
                         0644));
  logCollector whole(kLogViewLines);
  collectLogFile(path, "kelod", whole);
  std::vector<entry> want = whole.take();
  ASSERT_EQ(want.size(), 4u);
  for (size_t readSize : {size_t{0}, size_t{1}, size_t{2}, size_t{5}}) {
    SCOPED_TRACE(readSize);
    logCollector kept(kLogViewLines);
    collectLogFile(path, "kelod", kept, readSize);
    std::vector<entry> got = kept.take();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ts, want[i].ts);
      EXPECT_EQ(got[i].line, want[i].line);
    }
  }
}

TEST_F(LogFiles, MissingSourcesAddNothing) {
  logCollector kept(kLogViewLines);
  collectLogFile(joinPath({dir_, "missing"}), "kelod", kept);
  collectLogFile(dir_, "kelod", kept);  // a directory can't be read
  EXPECT_TRUE(kept.take().empty());
}

}  // namespace
}  // namespace kelod
