// How much room text takes on a terminal, and how a status line is fitted to
// it: what keeps a status line from wrapping, which would leave stale rows.
#include "base/status_line.h"

#include <gtest/gtest.h>

#include <string>

namespace respaldo {
namespace {

TEST(TextColumns, CountWideCharactersTwiceAndCombiningMarksNotAtAll) {
  const struct {
    const char* what;
    std::string text;
    std::size_t columns;
  } cases[] = {
      {"ASCII", "backup.tar", 10},
      {"accents written as one character each", "\u00f1and\u00fa", 5},
      {"accents written as combining marks", "n\u0303andu\u0301", 5},
      {"CJK", "\u65e5\u672c\u8a9e", 6},
      {"katakana mixed with ASCII", "\u30d5\u30a1\u30a4\u30eb.bin", 12},
      {"full-width letters", "\uff21\uff22", 4},
      {"emoji", "\U0001F600", 2},
      {"zero-width joiner", "a\u200db", 2},
      {"byte that is not UTF-8", "a\xff" "b", 3},
      {"nothing", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text_columns(c.text), c.columns);
  }
}

// A cut falls between characters, never in the middle of a wide one, and an
// end never starts with a combining mark cut off from its letter.
TEST(TextColumns, CutsKeepWholeCharacters) {
  const std::string wide = "\u65e5\u672c\u8a9e";  // 6 columns
  const std::string accents = "cafe\u0301s";   // "cafés", 5 columns
  const struct {
    const char* what;
    std::string text;
    std::size_t columns;
    std::string start;
    std::string end;
  } cases[] = {
      {"wide, room for all", wide, 6, wide, wide},
      {"wide, an odd number of columns", wide, 5, "\u65e5\u672c", "\u672c\u8a9e"},
      {"wide, one column", wide, 1, "", ""},
      {"combining, the mark stays with its letter", accents, 4, "cafe\u0301", "afe\u0301s"},
      {"combining, the cut before the mark", accents, 1, "c", "s"},
      {"no room", accents, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text_start_within(c.text, c.columns), c.start);
    EXPECT_EQ(text_end_within(c.text, c.columns), c.end);
  }
  // Only the mark would fit after the cut: it does not come alone.
  EXPECT_EQ(text_end_within("e\u0301", 0), "");
}

// The fullest layout that leaves the name its room; the name loses its start.
TEST(FitStatusText, TakesTheFullestLayoutThatLeavesTheNameRoom) {
  const std::vector<StatusLayout> layouts = {
      {"Doing ", "  1,234 files, 5.0 MiB/s"},
      {"Doing ", "  1,234 files"},
      {"", ""},
  };
  const std::string name = "folder/twenty-letters.txt";  // 25 columns
  const struct {
    std::size_t columns;
    std::string text;
  } cases[] = {
      {80, "Doing folder/twenty-letters.txt  1,234 files, 5.0 MiB/s"},
      {45, "Doing \u2026ty-letters.txt  1,234 files, 5.0 MiB/s"},
      {42, "Doing \u2026letters.txt  1,234 files, 5.0 MiB/s"},
      {41, "Doing \u2026er/twenty-letters.txt  1,234 files"},
      {30, "folder/twenty-letters.txt"},
      {5, "\u2026.txt"},
      {1, "\u2026"},
      {0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    EXPECT_EQ(fit_status_text(layouts, name, c.columns), c.text);
  }
}

TEST(CountText, SetsTheThousandsApart) {
  const struct {
    std::uint64_t count;
    const char* text;
  } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {20000, "20,000"}, {1234567, "1,234,567"}};
  for (const auto& c : cases) EXPECT_EQ(count_text(c.count), c.text);
}

}  // namespace
}  // namespace respaldo
