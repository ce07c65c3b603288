/*
 * Checks trimming, path cleaning and splitting against literal inputs, mostly at their edges:
 * malformed UTF-8, paths that climb above their start, and empty input.
 */
#include "core/strings.h"

#include <gtest/gtest.h>

namespace kelod {
namespace {

TEST(TrimSpace, RemovesAsciiAndUnicodeBlanks) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\fx y \n", "x y"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},          // U+00A0, U+3000
      {"\xe2\x80\xa8x\xe2\x80\x8a", "x"},      // U+2028, U+200A
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},      // U+200B is not white space
      {"\xc3\xa0", "\xc3\xa0"},                // a letter, not U+00A0
      {"\xe2@@x\xe3@@", "\xe2@@x\xe3@@"},      // lead bytes, not U+2000/3000
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(CleanPath, CollapsesLikeAPathJoin) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/root/.pkg/kelo/", "/root/.pkg/kelo"},
      {"//a//b/./c/..", "/a/b"},
      {"/..", "/"},
      {"a/../../b", "../b"},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  // The first part's trailing slash makes "/pkg//app" before cleaning, so this also covers the
  // collapse inside joinPath.
  EXPECT_EQ(joinPath({"/pkg/", "app", "cache", "kelo.tar.gz"}),
            "/pkg/app/cache/kelo.tar.gz");
}

TEST(Split, FieldsAndPieces) {
  // Blanks at both ends and the mixed run between "12" and "x" must add no fields, which leaves
  // three.
  auto f = splitFields("  12 \n x\t34 ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "12");
  EXPECT_EQ(f[2], "34");
  // Unlike splitFields, the empty piece between adjacent separators counts.
  EXPECT_EQ(splitAll("a,,b", ',').size(), 3u);
  EXPECT_EQ(splitAll("", ',').size(), 1u);
}

}  // namespace
}  // namespace kelod
