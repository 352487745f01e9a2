// Insertion, context capture and focus restoration on the desktop rig, with the GTK window's
// entry as the focused field of another application and its own reports of what it holds.
#include <gtest/gtest.h>

#include "app/plugins/input/focus_restore.hpp"
#include "app/plugins/input/paste_native.hpp"
#include "app/plugins/system/context_capture.hpp"
#include "app/plugins/system/desktop.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/desktop_rig.hpp"
#include "tests/support/x_toplevels.hpp"
#include "tests/support/xtest_keys.hpp"

namespace quorix_app::plugins {
namespace {

using namespace std::chrono_literals;
using input::InsertOutcome;
using quorix_core::context::InputAreaType;
using quorix_test::DesktopRig;

// One rig per test suite, of the kind `Suite::rig_options()` names, with the field focused and
// accepting accessibility writes before each test.
template <typename Suite>
class RigInsertion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = std::make_unique<DesktopRig>(Suite::rig_options()); }
  static void TearDownTestSuite() { rig_.reset(); }
  void SetUp() override {
    rig_->field_command({{"refuse_accessibility", false}});
    rig_->focus_field_window();
  }
  std::optional<std::string> entry_becomes(const std::string& text) {
    auto got =
        rig_->wait_field_text([&](const std::string& entry, const std::string&) { return entry == text; });
    if (!got) return std::nullopt;
    return got->first;
  }
  // A field that takes no accessibility write gets the text by a paste, and the user's clipboard
  // holds their own copy again afterwards.
  void refused_write_pastes_and_puts_the_users_clipboard_back() {
    auto user = platform::default_clipboard();
    ASSERT_TRUE(user->write_text("before 剪贴板"));
    rig_->field_command(
        {{"entry", "start "}, {"focus", "entry"}, {"caret", 6}, {"refuse_accessibility", true}});
    auto inserted = input::insert_text(desktop_, "粘贴 pasted", nullptr);
    ASSERT_TRUE(inserted) << inserted.error().display();
    EXPECT_EQ(*inserted, InsertOutcome::ClipboardPaste);
    EXPECT_EQ(entry_becomes("start 粘贴 pasted"), "start 粘贴 pasted");
    auto after = user->read_text();
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, "before 剪贴板");
  }
  static inline std::unique_ptr<DesktopRig> rig_;
  system::Desktop desktop_{platform::default_workspace(), platform::default_accessibility(),
                           platform::default_clipboard(), platform::default_keyboard()};
};

class InsertionTest : public RigInsertion<InsertionTest> {
 public:
  static DesktopRig::Options rig_options() { return DesktopRig::Options::window(); }
};

TEST_F(InsertionTest, AccessibilityWriteGoesInAtTheCaretOrReplacesTheSelection) {
  struct Case {
    const char* label;
    nlohmann::json setup;
    const char* text;
    const char* want;
  } cases[] = {
      // Focusing the entry selects all of it.
      {"selection replaced", {{"entry", "replace me"}, {"focus", "entry"}}, "粘贴 café", "粘贴 café"},
      {"at the caret",
       {{"entry", "Hello world"}, {"focus", "entry"}, {"caret", 5}},
       ", big",
       "Hello, big world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    rig_->field_command(c.setup);
    auto context = system::capture_context(desktop_);
    auto inserted = input::insert_text(desktop_, c.text, context ? &*context : nullptr);
    ASSERT_TRUE(inserted) << inserted.error().display();
    EXPECT_EQ(*inserted, InsertOutcome::DirectInsert);
    EXPECT_EQ(entry_becomes(c.want), c.want);
  }
}

TEST_F(InsertionTest, RefusedAccessibilityWritePastesAndPutsTheUsersClipboardBack) {
  // The user's copy belongs to another program (a separate clipboard client).
  refused_write_pastes_and_puts_the_users_clipboard_back();
}

TEST_F(InsertionTest, WithNothingCopiedBeforeThePastedTextStaysOnTheClipboard) {
  rig_->field_command({{"entry", ""}, {"focus", "entry"}, {"refuse_accessibility", true}});
  auto inserted = input::insert_text(desktop_, "kept", nullptr);
  ASSERT_TRUE(inserted) << inserted.error().display();
  EXPECT_EQ(*inserted, InsertOutcome::ClipboardPaste);
  EXPECT_EQ(entry_becomes("kept"), "kept");
  EXPECT_EQ(platform::default_clipboard()->read_text().value_or(""), "kept");
}

// A shortcut key still down: its grab holds the whole keyboard, the field has lost the focus for
// that time and a posted paste would come back to this process.
TEST_F(InsertionTest, TextLandsWhileTheShortcutKeyIsStillHeld) {
  const std::string fn = platform::fn_standin_keysym();
  struct Case {
    const char* label;
    bool refuse_accessibility;
    InsertOutcome want;
  } cases[] = {{"accessibility write", false, InsertOutcome::DirectInsert},
               {"paste", true, InsertOutcome::ClipboardPaste}};
  auto grab = desktop_.keyboard->grab({"fn"});
  ASSERT_TRUE(grab) << grab.error();
  quorix_test::XTestKeys keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    rig_->field_command(
        {{"entry", ""}, {"focus", "entry"}, {"refuse_accessibility", c.refuse_accessibility}});
    keys.press(fn);
    auto inserted = input::insert_text(desktop_, "held 键", nullptr);
    keys.release(fn);
    ASSERT_TRUE(inserted) << inserted.error().display();
    EXPECT_EQ(*inserted, c.want);
    EXPECT_EQ(entry_becomes("held 键"), "held 键");
  }
  // The grab still keeps the key from the window: a later press and a typed key arrive alone.
  rig_->field_command({{"refuse_accessibility", false}});
  keys.press(fn);
  keys.release(fn);
  ASSERT_TRUE(desktop_.keyboard->post_chord({"a"}));
  EXPECT_EQ(entry_becomes("held 键a"), "held 键a");
}

TEST_F(InsertionTest, APasteNobodyTakesIsAnErrorAndTheTextStaysOnTheClipboard) {
  rig_->focus_root();
  auto inserted = input::insert_text(desktop_, "nowhere to go", nullptr);
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().display(), "the focused application did not take the paste");
  EXPECT_EQ(platform::default_clipboard()->read_text().value_or(""), "nowhere to go");
}

TEST_F(InsertionTest, ContextNamesTheApplicationWindowAndTextAroundTheCaret) {
  rig_->field_command({{"entry", "Hello brave world"}, {"focus", "entry"}, {"caret", 6}});
  auto context = system::capture_context(desktop_);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->active_app.app_name, "Quorix-rig-field");
  EXPECT_EQ(context->active_app.bundle_id, "Quorix-rig-field");
  EXPECT_EQ(context->active_app.window_title, "Quorix rig field");
  EXPECT_EQ(context->active_app.app_type, quorix_core::context::AppType::NativeApp);
  EXPECT_FALSE(context->active_app.browser_context);
  ASSERT_TRUE(context->text_insertion_point);
  const auto& point = *context->text_insertion_point;
  EXPECT_EQ(point.input_area_type, InputAreaType::TextField);
  EXPECT_EQ(point.accessibility_role, "text");
  EXPECT_TRUE(point.is_editable);
  EXPECT_EQ(point.cursor_state.cursor_position, 6);
  EXPECT_FALSE(point.cursor_state.has_text_selected);
  EXPECT_EQ(point.cursor_state.text_before_cursor, "Hello ");
  EXPECT_EQ(point.cursor_state.text_after_cursor, "brave world");
  EXPECT_EQ(point.cursor_state.full_field_content, "Hello brave world");
  // The nearest ancestor with text is the window itself.
  ASSERT_TRUE(point.surrounding_context);
  EXPECT_EQ(point.surrounding_context->text_before_input_area, "Quorix rig field");

  // The application alone, as the meeting detection asks for it every few seconds.
  auto front = system::capture_frontmost_app(desktop_);
  ASSERT_TRUE(front);
  EXPECT_EQ(front->app_name, context->active_app.app_name);
  EXPECT_EQ(front->bundle_id, context->active_app.bundle_id);
  EXPECT_EQ(front->window_title, context->active_app.window_title);

  // In the text view the field is a text area, once the bus has heard of the focus move (the
  // window acknowledges the move before its accessibility events have gone out).
  rig_->field_command({{"focus", "view"}});
  EXPECT_TRUE(quorix_test::poll_until([&] {
    context = system::capture_context(desktop_);
    return context && context->text_insertion_point &&
           context->text_insertion_point->input_area_type == InputAreaType::TextArea;
  })) << (context && context->text_insertion_point ? "the focused field is not a text area"
                                                   : "no focused field");
}

TEST_F(InsertionTest, PasswordEntryGivesTheApplicationButNoInsertionPoint) {
  rig_->field_command({{"focus", "password"}});
  auto context = system::capture_context(desktop_);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->active_app.bundle_id, "Quorix-rig-field");
  EXPECT_FALSE(context->text_insertion_point);
}

TEST_F(InsertionTest, FocusGoesBackToTheRecordedApplicationAfterAnotherWindowTookIt) {
  (void)input::take_focus_target();
  input::capture_before_show(desktop_);

  quorix_test::FocusTakingWindow other;
  ASSERT_TRUE(other.open());
  auto front = desktop_.workspace->frontmost_app();
  ASSERT_TRUE(front && *front);
  ASSERT_EQ((*front)->app_id, "Other");
  // Showing the bar over one of our own windows keeps the target recorded before.
  input::capture_before_show(desktop_);

  auto target = input::take_focus_target();
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (input::FocusTarget{"Quorix-rig-field", rig_->field_pid()}));
  EXPECT_FALSE(input::take_focus_target()) << "a target restores the focus once";

  input::restore_focus(desktop_, *target);
  EXPECT_EQ(system::get_frontmost_pid(desktop_), rig_->field_pid());
}

// The same insertion in a Wayland session: headless sway, the GTK window a Wayland client, the
// keys through the virtual keyboard and the clipboard through data control.
class WaylandInsertionTest : public RigInsertion<WaylandInsertionTest> {
 public:
  static DesktopRig::Options rig_options() { return DesktopRig::Options::wayland_window(); }
};

TEST_F(WaylandInsertionTest, TextLandsByTheAccessibilityWriteOrByThePasteAndTheClipboardComesBack) {
  // The paste case stands in front of a browser, which always gets the paste: the field stays
  // readable, so the text is seen in it before the user's clipboard goes back.
  struct Case {
    const char* label;
    const char* front_app_id;
    InsertOutcome want;
  } cases[] = {{"accessibility write", "quorix-rig-field", InsertOutcome::DirectInsert},
               {"virtual keyboard paste", "firefox", InsertOutcome::ClipboardPaste}};
  // The user's copy belongs to another client of the compositor.
  auto user = platform::default_clipboard();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(user->write_text("before 剪贴板"));
    rig_->field_command({{"entry", "start "}, {"focus", "entry"}, {"caret", 6}});
    auto context = system::capture_context(desktop_);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->active_app.app_name, rig_->field_prgname());
    EXPECT_EQ(context->active_app.window_title, "Quorix rig field");
    auto inserted = input::insert_text_into(desktop_, "粘贴 landed", &*context,
                                            input::FrontApp{rig_->field_pid(), c.front_app_id, std::nullopt});
    ASSERT_TRUE(inserted) << inserted.error().display();
    EXPECT_EQ(*inserted, c.want);
    EXPECT_EQ(entry_becomes("start 粘贴 landed"), "start 粘贴 landed");
    auto after = user->read_text();
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, "before 剪贴板");
  }
}

TEST_F(WaylandInsertionTest, RefusedAccessibilityWritePastesAndPutsTheUsersClipboardBack) {
  // The field takes no accessibility write and its text cannot be read: the application's fetch
  // of the text is all the paste has to go by before the user's copy goes back. GTK drops a
  // transfer still under way when the selection changes and reads the new one instead.
  refused_write_pastes_and_puts_the_users_clipboard_back();
}

}  // namespace
}  // namespace quorix_app::plugins
