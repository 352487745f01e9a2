#include "core/text/log_text.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/text/utf8.hpp"

namespace {

using quorix_core::text::cut_for_log;
using quorix_core::text::escape_for_log;
using quorix_core::text::is_valid_utf8;

TEST(LogText, EscapesWhatCouldForgeOrHideLines) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text and other scripts", "slug-1 中文 é 😀", "slug-1 中文 é 😀"},
      {"line breaks, terminal colours, DEL", "a\nb\x1b[31m\x7f", "a\\x0ab\\x1b[31m\\x7f"},
      {"carriage return and NUL", std::string("a\rb\0c", 5), "a\\x0db\\x00c"},
      {"C1 controls, as a terminal may read them",
       "x\xC2\x85y\xC2\x9B"
       "2J",
       "x\\u{85}y\\u{9b}2J"},
      {"no-break space is not a control",
       "a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {"each byte of an ill-formed subpart", "a\xFF\xE2\x82z", "a\\xff\\xe2\\x82z"},
      {"surrogate bytes", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = escape_for_log(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

TEST(LogText, LongTextIsCutAtACharacterAndMarked) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"exactly the limit stays whole", std::string(8, 'a'), 8, std::string(8, 'a')},
      {"one byte over", std::string(9, 'a'), 8, std::string(8, 'a') + "\u2026(cut, 9 bytes)"},
      {"the limit falls inside a character", "abcdefg中", 8, "abcdefg\u2026(cut, 10 bytes)"},
      {"the cut is measured before escaping", "\n\n\n\n\n", 2, "\\x0a\\x0a\u2026(cut, 5 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_for_log(c.in, c.max), c.out);
  }

  const std::string huge(50 << 20, 'v');
  const std::string shown = escape_for_log(huge);
  EXPECT_EQ(shown, std::string(quorix_core::text::kLogTextMaxBytes, 'v') + "\u2026(cut, 52428800 bytes)");
}

TEST(LogText, CutForLogKeepsBytesAndMarks) {
  EXPECT_EQ(cut_for_log("short\n", 6), "short\n");
  EXPECT_EQ(cut_for_log("ab\xF0\x9F\x98\x80"
                        "cd",
                        5),
            "ab\u2026(cut, 8 bytes)");
  EXPECT_EQ(cut_for_log("abc", 0), "\u2026(cut, 3 bytes)");
}

}  // namespace
