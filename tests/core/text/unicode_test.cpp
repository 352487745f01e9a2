#include "core/text/unicode.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text/utf8.hpp"

namespace {

using namespace quorix_core::text;

struct CharCase {
  char32_t c;
  const char* what;
  bool ws, letter, digit, numeric, alnum;
};

TEST(UnicodeProperties, ClassifyEveryScriptByCodePoint) {
  const std::vector<CharCase> cases = {
      {U'a', "latin", false, true, false, false, true},
      {U'ß', "sharp s", false, true, false, false, true},
      {U'Ж', "cyrillic", false, true, false, false, true},
      {U'中', "ideograph", false, true, false, false, true},
      {U'あ', "hiragana", false, true, false, false, true},
      {U'ア', "katakana", false, true, false, false, true},
      {U'한', "hangul", false, true, false, false, true},
      {U'\U00020000', "extension B ideograph", false, true, false, false, true},
      {U'7', "ascii digit", false, false, true, true, true},
      {U'\u0661', "arabic-indic one", false, false, true, true, true},
      {U'\u0967', "devanagari one", false, false, true, true, true},
      {U'\uFF15', "fullwidth five", false, false, true, true, true},
      {U'\u2163', "roman numeral four", false, false, false, true, true},
      {U'\u00B2', "superscript two", false, false, false, true, true},
      {U'\u0301', "combining acute", false, false, false, false, false},
      {U'\u093E', "devanagari vowel sign aa (alphabetic mark)", false, false, false, false, true},
      {U'!', "punctuation", false, false, false, false, false},
      {U'😀', "emoji", false, false, false, false, false},
      {U' ', "blank", true, false, false, false, false},
      {U'\t', "tab", true, false, false, false, false},
      {U'\u0085', "next line", true, false, false, false, false},
      {U'\u00A0', "no-break space", true, false, false, false, false},
      {U'\u2009', "thin space", true, false, false, false, false},
      {U'\u3000', "ideographic space", true, false, false, false, false},
      {U'\u200B', "zero-width space is not white space", false, false, false, false, false},
      {U'\uFEFF', "byte-order mark is not white space", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_whitespace(c.c), c.ws) << c.what;
    EXPECT_EQ(is_letter(c.c), c.letter) << c.what;
    EXPECT_EQ(is_digit(c.c), c.digit) << c.what;
    EXPECT_EQ(is_numeric(c.c), c.numeric) << c.what;
    EXPECT_EQ(is_alphanumeric(c.c), c.alnum) << c.what;
  }
  EXPECT_TRUE(is_control(U'\n'));
  EXPECT_FALSE(is_control(U'a'));
}

TEST(UnicodeTrim, StripsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("\xE3\x80\x80 hi there\xC2\xA0\n"), "hi there");
  EXPECT_EQ(trim(" \t\r\n\u2028"), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\u200Bx\u200B"), "\u200Bx\u200B");
  EXPECT_EQ(trim(" \xFF "), "\xFF");
  EXPECT_EQ(trim_start("  a b  "), "a b  ");
  EXPECT_EQ(trim_end("  a b  "), "  a b");
  EXPECT_EQ(trim("  中文  "), "中文");
  EXPECT_TRUE(is_blank("\u3000\u00A0 "));
  EXPECT_FALSE(is_blank(" . "));
}

// trim_end walks back from the end; what it keeps must be what a walk from the front keeps,
// broken sequences included (a stray lead or continuation byte is never white space).
TEST(UnicodeTrim, TrimEndFromTheBackKeepsWhatAWalkFromTheFrontKeeps) {
  const auto from_front = [](std::string_view text) {
    std::size_t end = 0;
    for (auto it = CodePointIterator(text, 0); it.offset() < text.size(); ++it)
      if (!it.valid() || !is_whitespace(*it)) end = it.offset() + it.length();
    return text.substr(0, end);
  };
  // White space of every width, its sequences cut short or run on, lone lead and
  // continuation bytes, and ordinary text.
  const std::vector<std::string> pieces = {
      " ",    "\n",   "a",    "中",   "\u00A0", "\u0085",       "\u2028",       "\u3000", "\xE2\x80",
      "\xE2", "\x80", "\xA8", "\xC2", "\xF0",   "\xF0\x9F\x98", "\xED\xA0\x80", "\xFF",   "\xC0\xA0",
  };
  for (const auto& a : pieces)
    for (const auto& b : pieces)
      for (const auto& c : pieces)
        for (const auto& d : pieces) {
          const std::string text = a + b + c + d;
          ASSERT_EQ(trim_end(text).size(), from_front(text).size()) << ::testing::PrintToString(text);
        }
}

TEST(UnicodeCase, FullMappingsOfEveryScript) {
  struct Case {
    std::string in, lower, upper;
  };
  const std::vector<Case> cases = {
      {"Hello Wörld", "hello wörld", "HELLO WÖRLD"},
      {"ΣΑΣ", "σας", "ΣΑΣ"},            // final sigma lowers to ς
      {"İ", "i\u0307", "İ"},            // dotted capital I lowers to two code points
      {"straße", "straße", "STRASSE"},  // ß uppercases to two letters
      {"ﬁ", "ﬁ", "FI"},
      {"Ǆ", "ǆ", "Ǆ"},
      {"ПРИВЕТ", "привет", "ПРИВЕТ"},
      {"中文かなカナ한글", "中文かなカナ한글", "中文かなカナ한글"},
      {"😀 OK", "😀 ok", "😀 OK"},
      {"Ｆｕｌｌ", "ｆｕｌｌ", "ＦＵＬＬ"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
  }
  // Broken input comes out well-formed.
  EXPECT_EQ(to_lower("A\xFF"
                     "B"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
