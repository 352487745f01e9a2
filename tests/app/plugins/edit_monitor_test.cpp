// The edit monitor: the screen-line match and the context it reads, then whole watches on the
// desktop rig: the GTK entry written into, edited with real key presses, and the edit found
// through accessibility or, for a window off the accessibility bus, on the screen.
#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "app/plugins/input/paste_native.hpp"
#include "app/plugins/system/context_capture.hpp"
#include "app/plugins/system/edit_monitor.hpp"
#include "tests/app/plugins/edit_learning_fixture.hpp"
#include "tests/support/desktop_rig.hpp"

namespace quorix_app::plugins::system::edit_monitor {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;
using quorix_test::DesktopRig;

TEST(EditMonitorMatch, TheScreenLineMostLikeTheInsertedTextIsTheEdit) {
  struct Case {
    std::string label;
    std::string screen;
    std::string inserted;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases{
      {"the edited line among others, trimmed", "Inbox\n  send the report to Anna \nSettings",
       "send the report to Ana", "send the report to Anna"},
      {"the unchanged line means no edit", "Inbox\nsend the report to Ana\n", " send the report to Ana ",
       std::nullopt},
      // {a, b, c} against {a, b, d, e}: 2 shared of 5.
      {"a score of exactly 0.4 is not enough", "abde", "abc", std::nullopt},
      {"just above 0.4 is", "abd", "abc", "abd"},
      {"among equal scores the first line", "abd\nabe", "abc", "abd"},
      {"one-byte lines are skipped", "a\nb", "ab", std::nullopt},
      {"nothing inserted, nothing matched", "anything", "", std::nullopt},
      {"no shared character", "xyz", "abc", std::nullopt},
      {"characters, not bytes, are compared", "语音输入很好", "语音输入很方便", "语音输入很好"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(find_best_ocr_match(c.screen, c.inserted), c.want);
  }
}

TEST(EditMonitorContext, SnapshotGivesTheFieldAndItsIdentity) {
  quorix_core::context::AppContext context;
  context.active_app.app_name = "Editor";
  context.active_app.bundle_id = "Editor";
  context.active_app.window_title = "notes.txt";
  auto without = extract_context_info(context);
  EXPECT_FALSE(without.has_field);
  EXPECT_FALSE(without.is_editable);
  EXPECT_EQ(without.field_content, "");
  EXPECT_EQ(input_box_id(without), "Editor|Editor|notes.txt||");

  quorix_core::context::TextInsertionPoint point;
  point.accessibility_role = "text";
  point.element_identifier = "body";
  point.is_editable = false;
  point.cursor_state.full_field_content = "hello";
  context.text_insertion_point = point;
  auto with = extract_context_info(context);
  EXPECT_TRUE(with.has_field);
  EXPECT_FALSE(with.is_editable);
  EXPECT_EQ(with.field_content, "hello");
  EXPECT_EQ(input_box_id(with), "Editor|Editor|notes.txt|text|body");
}

// What a watch reported, for the test to wait on.
class WatchLog {
 public:
  std::function<void(Stage, std::string_view)> observer() {
    return [this](Stage stage, std::string_view detail) {
      std::lock_guard lock(mutex_);
      seen_.emplace_back(stage, std::string(detail));
      changed_.notify_all();
    };
  }
  bool wait(Stage stage, const std::string& detail = {}, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 40s, [&] { return seen_count(stage, detail) >= count; });
  }
  // The end of the watch: its stage and detail.
  std::optional<std::pair<Stage, std::string>> wait_end() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return last_end() != nullptr; });
    auto* end = last_end();
    return end ? std::optional(*end) : std::nullopt;
  }
  std::size_t count(Stage stage) {
    std::lock_guard lock(mutex_);
    return seen_count(stage, {});
  }

 private:
  std::size_t seen_count(Stage stage, const std::string& detail) {
    std::size_t n = 0;
    for (const auto& [s, d] : seen_) n += s == stage && (detail.empty() || d == detail);
    return n;
  }
  const std::pair<Stage, std::string>* last_end() {
    for (const auto& e : seen_)
      if (e.first == Stage::Finished || e.first == Stage::Ended) return &e;
    return nullptr;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<Stage, std::string>> seen_;
};

using End = std::optional<std::pair<Stage, std::string>>;
End finished(std::string reason) { return std::pair{Stage::Finished, std::move(reason)}; }
End ended(std::string detail) { return std::pair{Stage::Ended, std::move(detail)}; }

class EditMonitorRigBase : public quorix_test::EditLearningFixture {
 protected:
  void TearDown() override {
    // A watch that is still running must not outlive the state it writes to.
    for (auto& log : logs_) log.wait_end();
    EditLearningFixture::TearDown();
  }

  // The log of one watch, kept until the test's end.
  WatchLog& new_log() { return logs_.emplace_back(); }

  Services services(WatchLog& log, Timings timings = {}) {
    Services s;
    s.desktop = &desktop_;
    s.timings = timings;
    s.observer = log.observer();
    return s;
  }

  // Writes `text` into the focused entry the way a dictation does, and stores its record.
  std::int64_t insert(DesktopRig& rig, const std::string& text) {
    rig.field_command({{"entry", ""}, {"focus", "entry"}});
    auto context = capture_context(desktop_);
    auto inserted = input::insert_text(desktop_, text, context ? &*context : nullptr);
    EXPECT_TRUE(inserted) << inserted.error().display();
    EXPECT_TRUE(entry_becomes(rig, text));
    return add_record(text);
  }
  bool entry_becomes(DesktopRig& rig, const std::string& text) {
    auto got =
        rig.wait_field_text([&](const std::string& entry, const std::string&) { return entry == text; });
    return got && got->first == text;
  }
  void keys(const std::vector<std::string>& keysyms) {
    for (const auto& k : keysyms) ASSERT_TRUE(desktop_.keyboard->post_chord({k}));
  }
  // "…Jon" becomes "…John" with real key presses at the end of the entry.
  void fix_name(DesktopRig& rig, const std::string& want) {
    keys({"BackSpace", "h", "n"});
    ASSERT_TRUE(entry_becomes(rig, want));
  }

  Desktop desktop_{platform::default_workspace(), platform::default_accessibility(),
                   platform::default_clipboard(), platform::default_keyboard()};
  std::deque<WatchLog> logs_;
};

class EditMonitorRig : public EditMonitorRigBase {
 protected:
  static void SetUpTestSuite() { rig_ = std::make_unique<DesktopRig>(DesktopRig::Options::window()); }
  static void TearDownTestSuite() { rig_.reset(); }
  void SetUp() override {
    EditMonitorRigBase::SetUp();
    rig_->field_command({{"refuse_accessibility", false}});
    rig_->focus_field_window();
  }
  static inline std::unique_ptr<DesktopRig> rig_;
};

const std::string kInserted = "Send the report to Jon";
const std::string kFixed = "Send the report to John";

TEST_F(EditMonitorRig, EditConfirmedWithEnterIsStored) {
  const auto id = insert(*rig_, kInserted);
  WatchLog& log = new_log();
  start_tracking(kInserted, id, app_, services(log));
  ASSERT_TRUE(log.wait(Stage::AccessibilityWatch));
  fix_name(*rig_, kFixed);
  keys({"Return"});
  EXPECT_EQ(log.wait_end(), finished("press_enter"));
  EXPECT_EQ(tracks(), (Rows{{"press_enter", kInserted, kFixed}}));
  EXPECT_EQ(record_edit(id), (std::vector<std::string>{kFixed, "1"}));
}

TEST_F(EditMonitorRig, FieldLeftOrEmptiedFinishesWithTheLastContentSeen) {
  struct Case {
    std::string label;
    nlohmann::json after_edit;  // what the rig's window does once the edit was read
    std::string reason;
  };
  const std::vector<Case> cases{
      {"focus moves to another field of the window", {{"focus", "password"}}, "switch_input_box"},
      {"the message box is cleared after sending", {{"entry", ""}}, "clear_input_box"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    exec("DELETE FROM edit_tracks");
    const auto id = insert(*rig_, kInserted);
    WatchLog& log = new_log();
    Timings quick;
    quick.baseline_delay = 300ms;
    quick.poll = 150ms;
    start_tracking(kInserted, id, app_, services(log, quick));
    ASSERT_TRUE(log.wait(Stage::AccessibilityWatch));
    fix_name(*rig_, kFixed);
    // Two reads after the edit was on screen: at least one of them saw it.
    const auto polls = log.count(Stage::Polled);
    ASSERT_TRUE(log.wait(Stage::Polled, {}, polls + 2));
    rig_->field_command(c.after_edit);
    EXPECT_EQ(log.wait_end(), finished(c.reason));
    EXPECT_EQ(tracks(), (Rows{{c.reason, kInserted, kFixed}}));
  }
}

TEST_F(EditMonitorRig, UntouchedTextIsAcceptedWhenTheUserGoesIdle) {
  set_dictionary({"John"});
  const auto id = insert(*rig_, kFixed);
  WatchLog& log = new_log();
  Timings quick;
  quick.baseline_delay = 300ms;
  quick.poll = 100ms;
  quick.idle_limit = 1s;
  start_tracking(kFixed, id, app_, services(log, quick));
  EXPECT_EQ(log.wait_end(), finished("track_timeout"));
  EXPECT_EQ(tracks(), Rows{});
  EXPECT_EQ(rows("SELECT word, times_helped FROM word_effectiveness"), (Rows{{"John", "1"}}));
}

TEST_F(EditMonitorRig, TextNoLongerInTheFieldIsNotWatched) {
  const auto id = insert(*rig_, kInserted);
  rig_->field_command({{"entry", "something else entirely"}});
  WatchLog& log = new_log();
  Timings quick;
  quick.baseline_delay = 300ms;
  start_tracking(kInserted, id, app_, services(log, quick));
  EXPECT_EQ(log.wait_end(), ended("text_gone"));
  EXPECT_EQ(tracks(), Rows{});
}

TEST_F(EditMonitorRig, ASecondDictationDuringTheFirstDelayReplacesTheFirstWatch) {
  const auto first_id = add_record("an earlier dictation");
  const auto id = insert(*rig_, kInserted);
  WatchLog& first = new_log();
  WatchLog& second = new_log();
  start_tracking("an earlier dictation", first_id, app_, services(first));
  start_tracking(kInserted, id, app_, services(second));
  EXPECT_EQ(first.wait_end(), ended("cancelled"));
  ASSERT_TRUE(second.wait(Stage::AccessibilityWatch));
  fix_name(*rig_, kFixed);
  keys({"Return"});
  EXPECT_EQ(second.wait_end(), finished("press_enter"));
  EXPECT_EQ(first.count(Stage::AccessibilityWatch), 0u);
  EXPECT_EQ(tracks(), (Rows{{"press_enter", kInserted, kFixed}}));
}

// The same window kept off the accessibility bus, its fields in a font the recogniser reads.
class EditMonitorBlindRig : public EditMonitorRigBase {
 protected:
  static void SetUpTestSuite() {
    auto options = DesktopRig::Options::window();
    options.field_accessible = false;
    options.field_large_text = true;
    rig_ = std::make_unique<DesktopRig>(options);
  }
  static void TearDownTestSuite() { rig_.reset(); }
  void SetUp() override {
    EditMonitorRigBase::SetUp();
    rig_->focus_field_window();
  }
  static inline std::unique_ptr<DesktopRig> rig_;
};

TEST_F(EditMonitorBlindRig, EditIsReadOffTheScreenAfterEnter) {
  const auto id = insert(*rig_, kInserted);
  WatchLog& log = new_log();
  Timings quick;
  quick.baseline_delay = 300ms;
  start_tracking(kInserted, id, app_, services(log, quick));
  ASSERT_TRUE(log.wait(Stage::BlindWatch));
  fix_name(*rig_, kFixed);
  keys({"Return"});
  EXPECT_EQ(log.wait_end(), ended("blind_saved"));
  EXPECT_EQ(tracks(), (Rows{{"blind_ocr", kInserted, kFixed}}));
  EXPECT_EQ(record_edit(id), (std::vector<std::string>{kFixed, "1"}));
}

TEST_F(EditMonitorBlindRig, EnterWithoutTypingOrNoKeysAtAllIsAnAcceptance) {
  struct Case {
    std::string label;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases{{"Enter alone", {"Return"}}, {"no key until the limit", {}}};
  set_dictionary({"John"});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const auto id = insert(*rig_, kFixed);
    WatchLog& log = new_log();
    Timings quick;
    quick.baseline_delay = 300ms;
    quick.blind_poll = 100ms;
    quick.blind_limit = 2s;
    start_tracking(kFixed, id, app_, services(log, quick));
    ASSERT_TRUE(log.wait(Stage::BlindWatch));
    keys(cases[i].keys);
    EXPECT_EQ(log.wait_end(), ended("accepted"));
    EXPECT_EQ(tracks(), Rows{});
    EXPECT_EQ(rows("SELECT times_helped FROM word_effectiveness WHERE word = 'John'"),
              (Rows{{std::to_string(i + 1)}}));
  }
}

}  // namespace
}  // namespace quorix_app::plugins::system::edit_monitor
