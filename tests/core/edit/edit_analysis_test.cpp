// Judging a user's change to inserted text: byte counts of the character diff, the large-edit
// rule, the validity rule, input-box identity and the search for the inserted text.

#include <string>

#include <gtest/gtest.h>

#include "core/edit/edit_analysis.hpp"

using namespace quorix_core::edit_tracker;

namespace {

TEST(CheckEdit, CountsBytesAndFlagsLargeEdits) {
  const struct {
    const char* label;
    const char* inserted;
    const char* current;
    std::uint64_t added, removed;
    bool large;
  } cases[] = {
      // 6 of 11 bytes removed: the tail is not below 11 / 5 = 2 bytes, but 6 > 11 / 2 = 5.
      {"11-byte text cut to its first 5", "hello world", "hello", 0, 6, true},
      {"5 of 11 bytes removed is still a fix", "hello world", "hello ", 0, 5, false},
      {"one CJK character replaced", "你好世界", "你好世间", 3, 3, false},
      {"emoji added", "ok", "ok 👍", 5, 0, true},
      {"added plus removed up to twice the length", "abcd", "abcd12345678", 8, 0, false},
      {"added plus removed over twice the length", "abcd", "abcd123456789", 9, 0, true},
      {"everything deleted", "abcdefghij", "", 0, 10, true},
      {"nothing inserted never counts as large", "", "new typing", 10, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const EditResult r = EditTracker{c.inserted, ""}.check_edit(c.current, "focus_lost");
    EXPECT_EQ(r.added_count, c.added);
    EXPECT_EQ(r.removed_count, c.removed);
    EXPECT_TRUE(r.has_change);
    EXPECT_EQ(r.edited_text, c.current);
    EXPECT_EQ(r.is_large_modify, c.large);
    EXPECT_EQ(r.original_text, c.inserted);
    EXPECT_EQ(r.trigger_type, "focus_lost");
  }
}

TEST(CheckEdit, UnchangedTextReportsNoChange) {
  const EditResult r = EditTracker{"你好 world", "Dear Ann, "}.check_edit("Dear Ann, 你好 world", "enter");
  EXPECT_EQ(r, (EditResult{"你好 world", "你好 world", "enter", 0, 0, false, false}));
  const EditResult empty = EditTracker{"", ""}.check_edit("", "enter");
  EXPECT_FALSE(empty.has_change);
  EXPECT_FALSE(empty.is_large_modify);
}

TEST(CheckEdit, ComparesAfterThePrefixOnlyWhileTheFieldStillStartsWithIt) {
  const EditTracker tracker{"world", "hello "};
  const EditResult kept = tracker.check_edit("hello world!", "enter");
  EXPECT_EQ(kept.edited_text, "world!");
  EXPECT_EQ(kept.added_count, 1u);
  EXPECT_EQ(kept.removed_count, 0u);
  EXPECT_FALSE(kept.is_large_modify);

  // The user also changed the prefix: the whole field is compared, and it no longer looks
  // like a fix of the inserted word.
  const EditResult changed = tracker.check_edit("Hi there everyone, world", "enter");
  EXPECT_EQ(changed.edited_text, "Hi there everyone, world");
  EXPECT_EQ(changed.added_count, 19u);
  EXPECT_EQ(changed.removed_count, 0u);
  EXPECT_TRUE(changed.is_large_modify);
}

TEST(IsEditLikelyValid, NeedsSixCharactersAndAFifthOfTheOriginal) {
  const std::string hundred(100, 'a');
  const struct {
    const char* label;
    std::string original, edited;
    bool want;
  } cases[] = {
      {"five characters, short original", "abc", "abcde", false},
      {"six characters", "abc", "abcdef", true},
      {"six CJK characters count as six", "你好", "你好你好你好", true},
      {"five CJK characters (15 bytes) are too few", "你好", "你好你好你", false},
      {"19 of 100", hundred, std::string(19, 'b'), false},
      {"20 of 100", hundred, std::string(20, 'b'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_edit_likely_valid(c.original, c.edited), c.want);
  }
}

TEST(ComputeInputBoxId, JoinsTheFiveValuesInOrder) {
  EXPECT_EQ(compute_input_box_id("Mail", "com.acme.mail", "Draft", "AXTextArea", "body"),
            "Mail|com.acme.mail|Draft|AXTextArea|body");
  EXPECT_EQ(compute_input_box_id("", "", "", "", ""), "||||");
  EXPECT_NE(compute_input_box_id("a|b", "", "", "", ""), compute_input_box_id("a", "b", "", "", ""))
      << "different boxes may share an identity only through a value holding the separator";
}

TEST(IncludesRefinedText, IgnoresLineBreaksAndZeroWidthCharactersButNotBlanks) {
  const struct {
    const char* label;
    const char* field;
    const char* refined;
    bool want;
  } cases[] = {
      {"plain", "Dear Ann, hello world. Bye", "hello world", true},
      {"wrapped across lines", "hello \nworld", "hello world", true},
      {"carriage return and line feed in the refined text", "ab", "a\r\nb", true},
      {"zero-width characters and a byte-order mark", "hel\u200Blo\u200D \uFEFFwor\u200Fld", "hello world",
       true},
      {"only blanks differ", "hello  world", "hello world", false},
      {"a tab is not a blank", "hello\tworld", "hello world", false},
      {"empty refined text", "anything", "", true},
      {"only removable characters", "", "\n\u200B", true},
      {"missing", "hello", "hello world", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(includes_refined_text(c.field, c.refined), c.want);
  }
}

}  // namespace
