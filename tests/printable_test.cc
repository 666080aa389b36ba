/*
 * Checks printable() against a table of inputs and the text it should show for each. Characters
 * that could break a line, drive a terminal, hide or reorder text come out as visible escapes, as
 * do bytes that are not valid UTF-8, while letters, accents and emoji pass through unchanged.
 */
#include "base/printable.h"

#include <gtest/gtest.h>

namespace respaldo {
namespace {

TEST(Printable, ControlAndFormatCharactersAndBrokenUtf8AreEscapedAndLettersStay) {
  const struct {
    const char* what;
    // A std::string and not a C string, because one case holds a NUL: built with an explicit
    // length of 4, it keeps the z that follows the NUL.
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "report 2026.sql", "report 2026.sql"},
      {"letters outside ASCII", "Año ñandú café €𝄞", "Año ñandú café €𝄞"},
      {"a forged line", "a\n\u2713 Subido: FORGED.txt", "a\\n\u2713 Subido: FORGED.txt"},
      {"carriage return and tab", "x\ry\tz", "x\\ry\\tz"},
      {"terminal escape", "\x1b[31mred", "\\x1b[31mred"},
      {"other C0 and DEL", std::string("\x01\x7f\0z", 4), "\\x01\\x7f\\x00z"},
      {"C1 character", "a\u0085b\u009b", "a\\u0085b\\u009b"},
      // A name that reads as another: U+202E turns what follows around, so
      // "report\u202Etxt.exe" would show as "reportexe.txt".
      {"right-to-left override", "report\u202etxt.exe", "report\\u202etxt.exe"},
      {"every bidirectional control",
       "\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069\u200e\u200f\u061c",
       "\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069\\u200e\\u200f\\u061c"},
      {"zero-width characters and the byte order mark", "a\u200bb\u200dc\ufeffd", "a\\u200bb\\u200dc\\ufeffd"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"a tag beyond the first plane", "x\U000e0001y", "x\\U000e0001y"},
      {"soft hyphen", "co\u00adop", "co\\u00adop"},
      {"right-to-left letters stay", "\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627", "\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627"},
      {"combining accents and wide letters stay", "cafe\u0301 \u65e5\u672c \U0001F600", "cafe\u0301 \u65e5\u672c \U0001F600"},
      {"lone continuation byte", "a\x80z", "a\\x80z"},
      {"invalid byte", "\xff\xfe", "\\xff\\xfe"},
      {"truncated sequence at the end", "caf\xc3", "caf\\xc3"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate half", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // Names the case in a failure's output, since all cases share one assertion.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(printable(c.text), c.shown);
  }
}

}  // namespace
}  // namespace respaldo
