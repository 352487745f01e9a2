// The focused field and text insertion over a private accessibility bus, with the rig's GTK
// window reporting what actually landed in its widgets.
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "app/platform/accessibility.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/desktop_rig.hpp"

namespace quorix_app::platform {
namespace {

using quorix_test::DesktopRig;

class AccessibilityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = std::make_unique<DesktopRig>(DesktopRig::Options::window()); }
  static void TearDownTestSuite() { rig_.reset(); }
  void SetUp() override { rig_->focus_field_window(); }

  // The window has taken a focus command when it answers, but the accessibility bus reports
  // the focus (the window active, the widget focused) a moment later, longer on a busy machine:
  // waits until the bus reports a focused element whose text satisfies `accept`. The last
  // lookup comes back either way.
  template <typename Accept>
  std::expected<std::optional<FocusedField>, std::string> wait_focused(Accept accept) {
    std::expected<std::optional<FocusedField>, std::string> last = std::optional<FocusedField>();
    (void)quorix_test::poll_until(
        [&] {
          last = accessibility_->focused_field(rig_->field_pid());
          return last && *last && accept((*last)->text.value_or(""));
        },
        quorix_test::kWaitLimit, std::chrono::milliseconds(20));
    return last;
  }
  static inline std::unique_ptr<DesktopRig> rig_;
  std::shared_ptr<Accessibility> accessibility_ = default_accessibility();
};

TEST_F(AccessibilityTest, FocusedEntryIsFoundWithRoleValueSelectionAndCaret) {
  // Focusing an entry selects its whole text.
  rig_->field_command({{"entry", "Hello world"}, {"focus", "entry"}});
  ASSERT_TRUE(
      wait_focused([](const std::string& text) { return text == "Hello world"; }).value_or(std::nullopt));
  for (std::optional<int> pid : {std::optional<int>(rig_->field_pid()), std::optional<int>()}) {
    SCOPED_TRACE(pid ? "searched in the window's process" : "searched everywhere");
    auto field = accessibility_->focused_field(pid);
    ASSERT_TRUE(field) << field.error();
    ASSERT_TRUE(*field) << "no focused element";
    const auto& f = **field;
    EXPECT_EQ(f.role, "text");
    EXPECT_TRUE(f.editable);
    EXPECT_FALSE(f.secure);
    EXPECT_EQ(f.text, "Hello world");
    EXPECT_EQ(f.selected_text, "Hello world");
    ASSERT_TRUE(f.selection);
    EXPECT_EQ(f.selection->start, 0);
    EXPECT_EQ(f.selection->end, 11);
    ASSERT_TRUE(f.caret);
    EXPECT_TRUE(*f.caret == 0 || *f.caret == 11) << *f.caret;
    EXPECT_EQ(f.window_title, "Quorix rig field");
    EXPECT_EQ(f.app_name, rig_->field_prgname());
    EXPECT_EQ(f.pid, rig_->field_pid());
    ASSERT_TRUE(f.bounds);
    EXPECT_GT(f.bounds->width, 0);
    EXPECT_GT(f.bounds->height, 0);
    EXPECT_FALSE(f.ancestor_texts.empty());
    EXPECT_LE(f.ancestor_texts.size(), 3u);
  }
}

TEST_F(AccessibilityTest, InsertedTextReplacesTheSelectionThenGoesInAtTheCaret) {
  rig_->field_command({{"entry", "replace me"}, {"focus", "entry"}});
  ASSERT_TRUE(
      wait_focused([](const std::string& text) { return text == "replace me"; }).value_or(std::nullopt));
  auto inserted = accessibility_->insert_text("粘贴 café", rig_->field_pid());
  ASSERT_TRUE(inserted) << inserted.error();
  EXPECT_EQ(*inserted, FieldWrite::Written);
  auto seen = rig_->wait_field_text(
      [](const std::string& entry, const std::string&) { return entry == "粘贴 café"; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->first, "粘贴 café");

  ASSERT_EQ(accessibility_->insert_text(" ok", rig_->field_pid()).value_or(FieldWrite::NoField),
            FieldWrite::Written);
  seen = rig_->wait_field_text(
      [](const std::string& entry, const std::string&) { return entry == "粘贴 café ok"; });
  EXPECT_EQ(seen->first, "粘贴 café ok");
  auto field = accessibility_->focused_field(rig_->field_pid());
  ASSERT_TRUE(field && *field);
  EXPECT_EQ((*field)->caret, 10);  // characters, not bytes
}

TEST_F(AccessibilityTest, TextViewTakesInsertionsToo) {
  rig_->field_command({{"focus", "view"}, {"entry", "not here"}});
  ASSERT_TRUE(
      wait_focused([](const std::string& text) { return text != "not here"; }).value_or(std::nullopt));
  auto inserted = accessibility_->insert_text("第一行\nsecond line", std::nullopt);
  ASSERT_TRUE(inserted) << inserted.error();
  EXPECT_EQ(*inserted, FieldWrite::Written);
  auto seen = rig_->wait_field_text([](const std::string&, const std::string& view) {
    return view.find("第一行\nsecond line") != std::string::npos;
  });
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->second.find("第一行\nsecond line"), std::string::npos) << seen->second;
  auto field = accessibility_->focused_field(std::nullopt);
  ASSERT_TRUE(field && *field);
  EXPECT_EQ((*field)->role, "text");
  EXPECT_NE((*field)->text.value_or("").find("second line"), std::string::npos);
}

// Each case first looks the entry up (as a dictation's context capture does), then changes the
// focus or the entry, then writes: the write must follow the focus as it is now.
TEST_F(AccessibilityTest, WriteFollowsTheFocusAsItIsNowAndSaysWhyItDidNotLand) {
  using Seen = std::optional<FocusedField>;
  struct Case {
    const char* label;
    nlohmann::json after_lookup;  // a command to the window; null: the focus leaves the window
    // The change as the accessibility bus reports it: the window answers the command before its
    // accessibility events have gone out. A write that kept to the entry looked up before never
    // sees it.
    std::function<bool(const Seen&)> reported;
    FieldWrite want;
    const char* entry;  // what the entry holds afterwards
    const char* view;   // a piece the text view holds afterwards; empty: it is left as it was
  } cases[] = {
      {"entry still focused",
       {{"caret", 2}},
       [](const Seen& f) { return f && f->caret == 2; },
       FieldWrite::Written,
       "ab->c",
       ""},
      {"focus moved to the text view",
       {{"focus", "view"}},
       [](const Seen& f) { return f && f->multi_line; },
       FieldWrite::Written,
       "abc",
       "->"},
      {"entry made read-only",
       {{"refuse_accessibility", true}},
       [](const Seen& f) { return f && !f->editable; },
       FieldWrite::Refused,
       "abc",
       ""},
      {"focus left the window", nullptr, [](const Seen& f) { return !f; }, FieldWrite::NoField, "abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    rig_->focus_field_window();
    rig_->field_command(
        {{"refuse_accessibility", false}, {"entry", "abc"}, {"focus", "entry"}, {"caret", 3}});
    auto looked_up = wait_focused([](const std::string& text) { return text == "abc"; });
    ASSERT_TRUE(looked_up && *looked_up) << (looked_up ? "no focused field" : looked_up.error());
    ASSERT_EQ((*looked_up)->text, "abc");
    if (c.after_lookup.is_null()) {
      rig_->focus_root();
      // The server sent the window its focus-out before the focus change returned; an answer
      // to a later command comes after the window has handled it.
      rig_->field_command(nlohmann::json::object());
    } else {
      rig_->field_command(c.after_lookup);
    }
    Seen seen_now;
    EXPECT_TRUE(quorix_test::poll_until([&] {
      auto field = accessibility_->focused_field(rig_->field_pid());
      seen_now = field ? *field : std::nullopt;
      return c.reported(seen_now);
    })) << "the bus never reported the change";
    auto written = accessibility_->insert_text("->", rig_->field_pid());
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, c.want);
    auto seen = rig_->wait_field_text([&](const std::string& entry, const std::string& view) {
      return entry == c.entry && view.find(c.view) != std::string::npos;
    });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->first, c.entry);
  }
  rig_->field_command({{"refuse_accessibility", false}});
}

}  // namespace
}  // namespace quorix_app::platform
