#include "core/text/utf8.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include "core/text/bytes.hpp"

namespace {

using namespace quorix_core::text;

const std::string kFffd = "\xEF\xBF\xBD";

std::string rep(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFffd;
  return s;
}

struct LossyCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
  const std::vector<LossyCase> cases = {
      {"ascii", "plain text", "plain text"},
      {"two_byte", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"cjk", "中文", "中文"},
      {"emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lone_ff",
       "a\xFF"
       "b",
       "a" + rep(1) + "b"},
      {"lone_continuation", "\x80", rep(1)},
      {"truncated_two_byte_at_end", "x\xC3", "x" + rep(1)},
      {"truncated_three_byte",
       "\xE2\x82"
       "X",
       rep(1) + "X"},
      {"truncated_four_byte", "Hello \xF0\x90\x80World", "Hello " + rep(1) + "World"},
      {"surrogate_is_three_subparts", "\xED\xA0\x80", rep(3)},
      {"overlong_two_byte", "\xC0\xAF", rep(2)},
      {"overlong_three_byte", "\xE0\x80\xAF", rep(3)},
      {"above_max", "\xF4\x90\x80\x80", rep(4)},
      {"f5_lead", "\xF5\x80", rep(2)},
      // The worked example of the Unicode standard's "maximal subpart" practice.
      {"standard_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + rep(3) + "b" + rep(1) + "c" + rep(2) + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_utf8_lossy(c.input), c.expected) << c.name;
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.name;
  }
}

// ICU's converter follows the same replacement practice; comparing against it over every
// two-byte input and a dense set of three- and four-byte inputs catches range slips in the
// lead-byte table.
std::string icu_lossy(const std::string& in) {
  std::u16string utf16(in.size() + 1, u'\0');
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(utf16.data()), static_cast<int32_t>(utf16.size()), &len,
                       in.data(), static_cast<int32_t>(in.size()), 0xFFFD, nullptr, &status);
  EXPECT_TRUE(U_SUCCESS(status));
  std::string out(in.size() * 3 + 4, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len,
              reinterpret_cast<const UChar*>(utf16.data()), len, &status);
  EXPECT_TRUE(U_SUCCESS(status));
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

TEST(Utf8Lossy, AgreesWithIcuOnEveryShortSequence) {
  int mismatches = 0;
  std::string s(2, '\0');
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      s[0] = static_cast<char>(a);
      s[1] = static_cast<char>(b);
      if (from_utf8_lossy(s) != icu_lossy(s) && ++mismatches < 5) ADD_FAILURE() << a << "," << b;
    }
  const std::vector<int> tails = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                  0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xFF};
  std::string t(4, '\0');
  for (int a = 0xC0; a < 256; ++a)
    for (int b : tails)
      for (int c : tails)
        for (int d : tails) {
          t = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
          if (from_utf8_lossy(t) != icu_lossy(t) && ++mismatches < 5)
            ADD_FAILURE() << a << "," << b << "," << c << "," << d;
        }
  EXPECT_EQ(mismatches, 0);
}

TEST(Utf8Iteration, YieldsCodePointsWithTheirByteOffsets) {
  const std::string text =
      "a\xC3\xA9中😀\xFF"
      "e\xCC\x81";
  std::vector<std::pair<char32_t, std::size_t>> got;
  std::vector<bool> valid;
  for (auto it = code_points(text).begin(); it != code_points(text).end(); ++it) {
    got.emplace_back(*it, it.offset());
    valid.push_back(it.valid());
  }
  const std::vector<std::pair<char32_t, std::size_t>> want = {
      {U'a', 0}, {U'é', 1}, {U'中', 3}, {U'😀', 6}, {U'\uFFFD', 10}, {U'e', 11}, {U'\u0301', 12}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(valid, (std::vector<bool>{true, true, true, true, false, true, true}));

  std::u32string all;
  for (char32_t c : code_points("x中")) all += c;
  EXPECT_EQ(all, U"x中");
}

TEST(Utf8Encode, RoundTripsBoundariesAndReplacesNonScalars) {
  for (char32_t c : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    const std::string s = encode_utf8(c);
    ASSERT_TRUE(is_valid_utf8(s)) << std::hex << static_cast<unsigned>(c);
    const Decoded d = decode_at(s, 0);
    EXPECT_EQ(d.code_point, c);
    EXPECT_EQ(d.length, s.size());
  }
  EXPECT_EQ(encode_utf8(0xD800), kFffd);
  EXPECT_EQ(encode_utf8(0x110000), kFffd);
}

// A stream decoder keeps only the start of a character the next piece may complete; bytes
// that are already ill-formed must not wait (they would be held back for ever).
TEST(Utf8Stream, UnfinishedTailIsOnlyAWellFormedPrefix) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t tail;
  } cases[] = {
      {"empty", "", 0},
      {"complete text", "a中😀", 0},
      {"two-byte lead at the end", "a\xC3", 1},
      {"three-byte character missing one", "a\xE4\xBD", 2},
      {"four-byte character missing one", "\xF0\x9F\x98", 3},
      {"four-byte lead alone", "x\xF0", 1},
      {"lead that never starts a character", "a\xC0", 0},
      {"lead beyond U+10FFFF", "a\xF5", 0},
      {"second byte out of range for the lead", "\xE0\x80", 0},
      {"surrogate prefix", "\xED\xA0", 0},
      {"stray continuation bytes", "a\x80\x80", 0},
      {"ill-formed before an unfinished one", "\xFF\xE4", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unfinished_tail_length(c.text), c.tail);
  }
}

TEST(Utf8Count, CountsCodePointsNotBytesOrGraphemes) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"héllo", 5},
      {"中文字符", 4},
      {"こんにちは", 5},
      {"👍🏽", 2},   // emoji with a skin-tone modifier: two code points
      {"e\xCC\x81", 2},  // e + combining acute
      {"\xFF"
       "a\xE2\x82",
       3},  // two ill-formed subparts count one each
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(count_code_points(text), n) << text;
}

TEST(Utf8Cut, NeverSplitsACharacter) {
  EXPECT_EQ(truncate_code_points("中文字符", 2, "…"), "中文…");
  EXPECT_EQ(truncate_code_points("中文字符", 4, "…"), "中文字符");
  EXPECT_EQ(truncate_code_points("a😀b", 2), "a😀");
  EXPECT_EQ(truncate_code_points("e\xCC\x81"
                                 "x",
                                 1),
            "e");
  EXPECT_EQ(truncate_code_points("abc", 0, "…"), "…");
  EXPECT_EQ(truncate_code_points("", 0, "…"), "");

  EXPECT_EQ(take_code_points("日本語テキスト", 3), "日本語");
  EXPECT_EQ(skip_code_points("日本語テキスト", 3), "テキスト");
  EXPECT_EQ(take_last_code_points("日本語テキスト", 4), "テキスト");
  EXPECT_EQ(take_last_code_points("ab", 5), "ab");
  EXPECT_EQ(byte_offset_of_code_point("a中b", 2), 4u);
}

TEST(Bytes, CutsAtCharacterBoundariesAndTrimsByteSets) {
  const std::string text = "a中b";  // 'a', 3 bytes, 'b'
  EXPECT_EQ(truncate_bytes(text, 1), "a");
  EXPECT_EQ(truncate_bytes(text, 2), "a");
  EXPECT_EQ(truncate_bytes(text, 3), "a");
  EXPECT_EQ(truncate_bytes(text, 4), "a中");
  EXPECT_EQ(truncate_bytes(text, 99), text);
  EXPECT_EQ(truncate_bytes("😀", 3), "");
  // Stray continuation bytes are not part of a character; the limit is kept exactly.
  EXPECT_EQ(floor_char_boundary_bytes("\xC3\xA9\x80\x80x", 3), 3u);

  EXPECT_EQ(trim_bytes(" \t data: x \r\n"), "data: x");
  EXPECT_EQ(trim_bytes("\r\n"), "");
  EXPECT_EQ(trim_bytes("\xE3\x80\x80x"), "\xE3\x80\x80x");  // U+3000 is not a byte of the set
  EXPECT_EQ(to_ascii_lower_bytes("ÀbC"), "Àbc");
  EXPECT_TRUE(equals_ascii_ignore_case_bytes("Content-Type", "content-type"));
  EXPECT_FALSE(equals_ascii_ignore_case_bytes("É", "é"));
}

}  // namespace
