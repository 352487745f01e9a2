#include "core/text/normalization.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/logging.hpp"

namespace {

namespace tn = quorix_core::text_normalization;
namespace log = quorix_core::runtime::log;

tn::TextNormalizationSection rules(std::vector<tn::TextNormalizationRule> list, bool enabled = true) {
  return {enabled, std::move(list)};
}

// Captures the logger's lines for the test and restores a plain logger afterwards.
class TextNormalizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::tmpfile();
    log::init([this](std::string_view line) { lines_.emplace_back(line); }, "info", sink_);
  }
  void TearDown() override {
    log::init({}, "info", stderr);
    std::fclose(sink_);
  }
  std::vector<std::string> lines_;
  std::FILE* sink_ = nullptr;
};

TEST_F(TextNormalizationTest, DisabledOrEmptyLeavesTextUnchanged) {
  EXPECT_EQ(tn::apply(rules({}), "foo bar"), "foo bar");
  EXPECT_EQ(tn::apply(rules({{"foo", "X"}}, false), "foo bar"), "foo bar");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(TextNormalizationTest, InvalidRuleIsSkippedWithAWarningAndLaterRulesApply) {
  const auto section = rules({{"(abc", "X"}, {"b", "B"}, {"[z-a]", "Y"}, {"c", "C"}});
  EXPECT_EQ(tn::apply(section, "abc"), "aBC");
  ASSERT_EQ(lines_.size(), 2u);
  const std::string first = lines_[0];
  EXPECT_NE(first.find(" WARN [quorix_core::text_normalization] "
                       "text_normalization rule #0 skipped (invalid regex `(abc`): "),
            std::string::npos)
      << first;
  EXPECT_GT(first.size(), first.find("`(abc`): ") + 9) << "the compiler's error follows";
  EXPECT_NE(lines_[1].find("text_normalization rule #2 skipped (invalid regex `[z-a]`): "), std::string::npos)
      << lines_[1];

  // Rules are compiled anew on each call, so the warning comes again.
  tn::apply(section, "abc");
  EXPECT_EQ(lines_.size(), 4u);
}

TEST_F(TextNormalizationTest, RulesApplyInOrderEachSeeingThePreviousOutput) {
  EXPECT_EQ(tn::apply(rules({{"cat", "dog"}, {"dog", "wolf"}}), "cat and dog"), "wolf and wolf");
  EXPECT_EQ(tn::apply(rules({{"dog", "wolf"}, {"cat", "dog"}}), "cat and dog"), "dog and wolf");
}

struct ReplaceCase {
  const char* pattern;
  const char* replacement;
  std::string input;
  std::string expected;
};

TEST_F(TextNormalizationTest, ReplacementSyntaxAndMatching) {
  const std::vector<ReplaceCase> cases = {
      {"(\\d+)元", "$1 yuan", "价格100元", "价格100 yuan"},
      {"(\\d+)元", "${1}yuan", "价格100元", "价格100yuan"},
      {"(b)", "$1a", "abc", "ac"},  // "$1a" names the (unknown) group "1a"
      {"(b)", "${1}a", "abc", "abac"},
      {"(b)", "$9", "abc", "ac"},
      {"(b)", "$$1", "abc", "a$1c"},
      {"(b)", "$", "abc", "a$c"},
      {"(b)", "$-", "abc", "a$-c"},
      {"(b)", "${1", "abc", "a${1c"},
      {"b", "literal", "abc", "aliteralc"},
      {"(?P<y>\\d{4})-(?P<m>\\d{2})", "$m/$y", "on 2024-05", "on 05/2024"},
      {"(?<y>\\d{4})-(?<m>\\d{2})", "${m}.${y}", "2024-05", "05.2024"},
      {"(?P<y>\\d{4})", "$nope|$y", "2024", "|2024"},
      {"a|ab", "X", "ab", "Xb"},  // leftmost-first, not longest
      {"a*", "-", "baaac", "-b-c-"},
      {"x*", "-", "中文", "-中-文-"},
      {"^a", "X", "aaa", "Xaa"},
      {"(?i)hello", "hi", "HeLLo there", "hi there"},
      {"\\s+", " ", "a\u3000\u00A0b\t\nc", "a b c"},
      {"[^\\s]+", "W", "ab\u3000cd", "W\u3000W"},
      {"\\S+", "W", "ab\u3000cd", "W\u3000W"},
      {"\\w+", "W", "Straße中文 ok_1", "W W"},
      {"\\W+", "-", "a, b。c", "a-b-c"},
      {"\\d", "#", "1١۲", "###"},
      {"[\\d.]+", "N", "v1.2", "vN"},
      {"[[:digit:]]+", "#", "12a", "#a"},
      {"[]x]", "!", "a]x", "a!!"},
      {"嗯+，?", "", "嗯嗯，我们开始吧", "我们开始吧"},
      {"\\p{Han}+", "H", "abc中文def", "abcHdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tn::apply(rules({{c.pattern, c.replacement}}), c.input), c.expected)
        << c.pattern << " -> " << c.replacement << " (engine pattern " << tn::to_engine_pattern(c.pattern)
        << ")";
  }
  EXPECT_TRUE(lines_.empty()) << lines_.front();
}

}  // namespace
