#include "core/text/words.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(CountWords, CjkCharactersAreWordsOtherRunsAreOneWord) {
  struct Case {
    std::string text;
    std::uint64_t words;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"  ", 0},
      {"hello world", 2},
      {"abc中文", 3},
      {"三个字カタカナ", 7},
      {"a,b c", 2},
      {"!!!", 1},
      {"hello中world", 3},
      {"한국어 text", 4},
      {"ひらがな", 4},
      {"a\u3000b\u00A0c\u2029d", 4},
      {"😀 😀", 2},
      {"\U00020000x", 2},
      {"\xFF\xFE ok", 2},
      {"  lead and trail  ", 3},
      {"中 文", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(quorix_core::count_words(c.text), c.words) << c.text;
}

TEST(TruncateChars, CountsCharactersAndAppendsAnEllipsis) {
  using quorix_core::util::truncate_chars;
  EXPECT_EQ(truncate_chars("héllo", 3), "hél…");
  EXPECT_EQ(truncate_chars("héllo", 5), "héllo");
  EXPECT_EQ(truncate_chars("héllo", 9), "héllo");
  EXPECT_EQ(truncate_chars("中文字符串", 2), "中文…");
  EXPECT_EQ(truncate_chars("😀😀😀", 1), "😀…");
  EXPECT_EQ(truncate_chars("abc", 0), "…");
  EXPECT_EQ(truncate_chars("", 0), "");
}

}  // namespace
