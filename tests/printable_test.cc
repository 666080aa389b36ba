#include "base/printable.h"

#include <gtest/gtest.h>

namespace respaldo {
namespace {

TEST(Printable, ControlCharactersAndBrokenUtf8AreEscapedAndLettersStay) {
  const struct {
    const char* what;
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
      {"lone continuation byte", "a\x80z", "a\\x80z"},
      {"invalid byte", "\xff\xfe", "\\xff\\xfe"},
      {"truncated sequence at the end", "caf\xc3", "caf\\xc3"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate half", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(printable(c.text), c.shown);
  }
}

}  // namespace
}  // namespace respaldo
