// The insertion, clipboard, context and dock/menu-bar commands as the front-end calls them,
// on the desktop rig with the GTK window in front.
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "app/platform/clipboard.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/desktop_rig.hpp"

namespace quorix_app::commands {
namespace {

using nlohmann::json;
using quorix_test::DesktopRig;

class InputCommandsTest : public quorix_test::CommandFixture {
 protected:
  static void SetUpTestSuite() {
    auto options = DesktopRig::Options::window();
    options.field_menu_bar = true;
    options.field_dock = true;
    rig_ = std::make_unique<DesktopRig>(options);
  }
  static void TearDownTestSuite() { rig_.reset(); }
  void SetUp() override {
    CommandFixture::SetUp();
    rig_->focus_field_window();
  }
  nlohmann::ordered_json answer_of(const std::string& name, json args) {
    auto answer = call(name, std::move(args));
    EXPECT_TRUE(answer) << name << ": " << answer.error();
    if (!answer) return nullptr;
    return std::get<nlohmann::ordered_json>(*answer);
  }
  static inline std::unique_ptr<DesktopRig> rig_;
};

TEST_F(InputCommandsTest, PasteTextInsertsIntoTheFocusedEntryAndAnEmptyTextInsertsNothing) {
  rig_->field_command({{"entry", "old"}, {"focus", "entry"}});
  EXPECT_EQ(answer_of("paste_text", {{"text", ""}}), nullptr);
  EXPECT_EQ(answer_of("paste_text", {{"text", "new text"}}), nullptr);
  auto seen =
      rig_->wait_field_text([](const std::string& entry, const std::string&) { return entry == "new text"; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->first, "new text");
}

TEST_F(InputCommandsTest, CopyToClipboardPutsTheTextWhereOtherProgramsReadIt) {
  EXPECT_EQ(answer_of("copy_to_clipboard", {{"text", "copied 文字"}}), nullptr);
  auto read = platform::default_clipboard()->read_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "copied 文字");
}

TEST_F(InputCommandsTest, GetCurrentContextAnswersTheFocusedFieldsContext) {
  rig_->field_command({{"entry", "abc"}, {"focus", "entry"}, {"caret", 1}});
  auto context = answer_of("get_current_context", json::object());
  ASSERT_TRUE(context.is_object()) << context.dump();
  EXPECT_EQ(context["active_app"]["bundle_id"], "Quorix-rig-field");
  EXPECT_EQ(context["active_app"]["app_type"], "NativeApp");
  EXPECT_EQ(context["text_insertion_point"]["cursor_state"]["text_before_cursor"], "a");
  EXPECT_EQ(context["text_insertion_point"]["input_area_type"], "TextField");
}

TEST_F(InputCommandsTest, GetCurrentContextIsNullWithNothingInFront) {
  rig_->focus_root();
  EXPECT_EQ(answer_of("get_current_context", json::object()), nullptr);
}

TEST_F(InputCommandsTest, TheMenuBarIsReadFromTheAccessibilityBus) {
  const auto pid = rig_->field_pid();
  // The frontmost application's, or the one named: the same two menus, left to right.
  for (const json& args : {json::object(), json{{"pid", pid}}}) {
    SCOPED_TRACE(args.dump());
    const auto items = answer_of("capture_menubar_items", args);
    ASSERT_EQ(items.size(), 2u) << items.dump();
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i]["title"], i == 0 ? "File" : "Edit");
      EXPECT_EQ(items[i]["index"], i);
      EXPECT_EQ(items[i]["app_pid"], pid);
      EXPECT_GT(items[i]["bounds"]["width"].get<double>(), 0.0);
      EXPECT_GT(items[i]["bounds"]["height"].get<double>(), 0.0);
    }
    EXPECT_GT(items[1]["bounds"]["x"].get<double>(), items[0]["bounds"]["x"].get<double>());
    EXPECT_EQ(items[0].dump().rfind(R"({"title":"File","bounds":{"x":)", 0), 0u) << items[0].dump();
  }
  // An application without a menu bar (this test program), and nothing in front.
  EXPECT_EQ(answer_of("capture_menubar_items", {{"pid", ::getpid()}}), nlohmann::ordered_json::array());
  rig_->focus_root();
  EXPECT_EQ(answer_of("capture_menubar_items", json::object()), nlohmann::ordered_json::array());
}

TEST_F(InputCommandsTest, ThePanelsItemsAreReadFromTheAccessibilityBus) {
  rig_->field_command({{"dock", true}});
  // A panel shown a moment ago may not have reached the bus yet.
  nlohmann::ordered_json items;
  ASSERT_TRUE(quorix_test::poll_until([&] {
    items = answer_of("capture_dock_items", json::object());
    return items.size() == 4;
  })) << items.dump();
  struct Expected {
    const char* title;
    const char* description;
    const char* role;
    const char* item_type;
  } expected[] = {
      {"Files", "Browse your files", "push button", "unknown"},
      {"Terminal", "", "push button", "unknown"},
      {"", "", "separator", "separator"},
      {"Trash", "", "push button", "trash"},  // by its title, whatever its letter case
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].dump());
    EXPECT_EQ(items[i]["title"], expected[i].title);
    EXPECT_EQ(items[i]["description"], expected[i].description);
    EXPECT_EQ(items[i]["role"], expected[i].role);
    EXPECT_EQ(items[i]["subrole"], "");
    EXPECT_EQ(items[i]["item_type"], expected[i].item_type);
    EXPECT_EQ(items[i]["index"], i);
    // Along the bottom edge of the screen, left to right.
    EXPECT_EQ(items[i]["bounds"]["y"].get<double>(), 1040.0);
    EXPECT_GT(items[i]["bounds"]["width"].get<double>(), 0.0);
    EXPECT_GT(items[i]["bounds"]["height"].get<double>(), 0.0);
    if (i > 0) EXPECT_GT(items[i]["bounds"]["x"].get<double>(), items[i - 1]["bounds"]["x"].get<double>());
  }
  EXPECT_EQ(items[0].dump().rfind(R"({"title":"Files","description":"Browse your files","bounds":{"x":)", 0),
            0u)
      << items[0].dump();
  // The application window beside it is no panel: without the panel nothing is listed.
  rig_->field_command({{"dock", false}});
  EXPECT_TRUE(quorix_test::poll_until(
      [&] { return answer_of("capture_dock_items", json::object()) == nlohmann::ordered_json::array(); }));
}

TEST_F(InputCommandsTest, BadArgumentsFailBeforeAnythingHappens) {
  struct Case {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"paste_text", json::object(),
       "invalid args `text` for command `paste_text`: command paste_text missing required key text"},
      {"copy_to_clipboard",
       {{"text", 5}},
       "invalid args `text` for command `copy_to_clipboard`: invalid type: integer `5`, expected a string"},
      {"capture_menubar_items",
       {{"pid", "x"}},
       "invalid args `pid` for command `capture_menubar_items`: invalid type: string \"x\", expected i32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
}

// What the hub hears of the meeting-application check. Shared, not owned by the case: the check
// runs for the rest of the process and keeps telling whatever handle it was given.
struct HubHeard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> apps;
  bool wait_count(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(15), [&] { return apps.size() >= n; });
  }
  std::vector<std::string> now() {
    std::lock_guard lock(mutex);
    return apps;
  }
};

TEST_F(InputCommandsTest, MeetingDetectionTellsTheHubOfTheApplicationInFrontWhenItChanges) {
  auto heard = std::make_shared<HubHeard>();
  AppHandle handle;
  handle.emit_to = [heard](std::string_view label, std::string_view event,
                           const nlohmann::ordered_json& payload) {
    if (label != "hub" || event != "meeting:frontmost") return;
    std::lock_guard lock(heard->mutex);
    heard->apps.push_back(payload.value("bundle_id", ""));
    heard->changed.notify_all();
  };
  app_ = &handle;
  EXPECT_EQ(answer_of("meeting_detect_follow", json::object()), nullptr);
  ASSERT_TRUE(heard->wait_count(1));
  EXPECT_EQ(heard->now(), std::vector<std::string>{"Quorix-rig-field"});

  // Nothing in front, then the same application again: the hub already knows of it.
  rig_->focus_root();
  rig_->focus_field_window();
  quorix_test::RigProcess::Options options;
  options.env = rig_->client_env();
  quorix_test::RigProcess other({"xmessage", "-name", "other", "-timeout", "60", "other"}, options);
  auto found = quorix_test::run_program({"xdotool", "search", "--sync", "--name", "^other$"}, options.env,
                                        std::chrono::seconds(10));
  ASSERT_EQ(found.status, 0);
  ASSERT_EQ(quorix_test::run_program(
                {"xdotool", "windowfocus", "--sync", found.out.substr(0, found.out.find('\n'))}, options.env,
                std::chrono::seconds(10))
                .status,
            0);
  ASSERT_TRUE(heard->wait_count(2));
  EXPECT_EQ(heard->now(), (std::vector<std::string>{"Quorix-rig-field", "Xmessage"}));

  // A meeting application that stays in front is told again and again, so the hub can tell the
  // user once more after its quiet time.
  json settings = {{"recording_mode", "prompt"},  {"record_microphone", true},
                   {"record_system_audio", true}, {"live_caption_enabled", false},
                   {"detect_apps", {"Xmessage"}}, {"notify_ready", true},
                   {"notify_detect", true},       {"notify_upload_failed", true}};
  EXPECT_EQ(answer_of("meeting_save_settings", {{"settings", settings}}), nullptr);
  rig_->focus_root();
  ASSERT_EQ(quorix_test::run_program(
                {"xdotool", "windowfocus", "--sync", found.out.substr(0, found.out.find('\n'))}, options.env,
                std::chrono::seconds(10))
                .status,
            0);
  ASSERT_TRUE(heard->wait_count(3));  // the last one told, told again: it is a meeting application now
  ASSERT_TRUE(heard->wait_count(4));  // and again with the focus left where it is
  EXPECT_EQ(heard->now(), (std::vector<std::string>{"Quorix-rig-field", "Xmessage", "Xmessage", "Xmessage"}));
  rig_->focus_field_window();
  app_ = nullptr;
}

}  // namespace
}  // namespace quorix_app::commands
