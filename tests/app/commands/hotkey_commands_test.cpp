// The commands of the shortcuts, the permissions and the system settings as the front-end
// calls them: real engine and configuration file, the process's shortcut machine, the real
// desktop services (none here unless a rig runs).
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/platform/keys.hpp"
#include "app/plugins/input/hotkey.hpp"
#include "app/plugins/input/shortcut_machine.hpp"
#include "app/framework/autostart.hpp"
#include "core/config/config.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/recording_sessions.hpp"

namespace quorix_app::commands {
namespace {

namespace fs = std::filesystem;
namespace input = plugins::input;
using quorix_test::Journal;

class HotkeyCommandsTest : public quorix_test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    quorix_test::record_events(app_, events_);
  }
  void TearDown() override {
    input::RECORDING_MODE = false;
    input::PRESSED_MASK = 0;
    CommandFixture::TearDown();
  }
  // A call made from a window: the command sees the application handle.
  Outcome call_from_window(std::string name, nlohmann::json args) {
    auto answered = std::make_shared<std::promise<Outcome>>();
    auto answer = answered->get_future();
    Dispatcher dispatcher(table_, runtime_, CommandContext{&state_, &app_});
    EXPECT_TRUE(
        dispatcher.dispatch_command(Call{std::move(name), Payload{std::move(args), {}},
                                         [answered](Outcome o) { answered->set_value(std::move(o)); }}));
    return quorix_test::get_within(answer);
  }
  static nlohmann::ordered_json json(const Outcome& o) { return std::get<nlohmann::ordered_json>(*o); }

  Journal events_;
  AppHandle app_;
};

TEST_F(HotkeyCommandsTest, RecordingAShortcutForgetsTheHeldKeysBothWays) {
  input::PRESSED_MASK = 0x40;
  auto started = call("start_shortcut_recording", nlohmann::json::object());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(json(started), nullptr);
  EXPECT_TRUE(input::RECORDING_MODE);
  EXPECT_EQ(input::PRESSED_MASK.load(), 0);
  input::PRESSED_MASK = 0x140;
  ASSERT_TRUE(call("stop_shortcut_recording", nlohmann::json::object()));
  EXPECT_FALSE(input::RECORDING_MODE);
  EXPECT_EQ(input::PRESSED_MASK.load(), 0);
  // No key source runs in this process: nothing was installed, and asking installs nothing.
  auto monitoring = call("restart_hotkey_monitoring", nlohmann::json::object());
  ASSERT_TRUE(monitoring);
  EXPECT_EQ(json(monitoring), false);
  EXPECT_FALSE(input::MONITOR_ACTIVE);
}

TEST_F(HotkeyCommandsTest, ForceResetCancelsAndLeavesTheMachineIdleWithANewGeneration) {
  auto& machine = input::shortcut_machine();
  const auto gen = machine.generation();
  auto reset = call_from_window("fsm_force_reset", nlohmann::json::object());
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(json(reset), nullptr);
  EXPECT_TRUE(events_.wait_for(R"(session:state-changed "idle")"));
  EXPECT_EQ(machine.current_state(), "idle");
  EXPECT_GT(machine.generation(), gen);
}

TEST_F(HotkeyCommandsTest, DiagnosticsPrintTheMachineAndRefuseUnknownScenarios) {
  Journal log;
  quorix_test::JournalCapture capture(log);
  auto snapshot = call("dev_diag_snapshot", nlohmann::json::object());
  ASSERT_TRUE(snapshot);
  const std::string line = json(snapshot);
  EXPECT_EQ(line, fmt::format("[dev_diag snapshot] fsm=idle mode={} assist(gen=0 active=false struct=false) "
                              "session(active=false pending_gen={})",
                              input::shortcut_machine().current_session_mode(),
                              input::PENDING_DICTATION_GEN.load()));
  EXPECT_TRUE(log.wait_containing("WARN [quorix_app::commands::system::hotkey] " + line));

  auto unknown = call("dev_burst_repro", {{"scenario", "tap_dance"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown scenario: tap_dance");
  EXPECT_TRUE(log.wait_containing("[dev_burst] === scenario start: tap_dance ==="));
  EXPECT_TRUE(log.wait_containing("[dev_diag before] fsm="));
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("scenario done"), std::string::npos) << l;

  auto missing = call("dev_burst_repro", nlohmann::json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `scenario` for command `dev_burst_repro`: command dev_burst_repro missing required "
            "key scenario");

  auto diagnosis = call("diagnose_hotkey", nlohmann::json::object());
  ASSERT_TRUE(diagnosis);
  std::vector<std::string> keys;
  const auto answer = json(diagnosis);
  for (const auto& [key, value] : answer.items()) {
    keys.push_back(key);
    if (key == "shortcut_problems")
      EXPECT_TRUE(value.is_array()) << key;
    else if (key != "fn_key" && key != "session" && key != "shortcut_source" && key != "paste_keys")
      EXPECT_TRUE(value.is_boolean()) << key;
  }
  // The permission entries first, in their order; then what the session lets the shortcut and
  // the insertion use.
  EXPECT_EQ(keys, (std::vector<std::string>{"accessibility", "automation", "event_tap_active",
                                            "input_monitoring", "location", "microphone", "fn_key", "session",
                                            "shortcut_source", "shortcut_grabs", "paste_keys",
                                            "screen_capture", "shortcut_problems"}));
  EXPECT_EQ(answer["fn_key"], platform::fn_standin_keysym());
}

TEST_F(HotkeyCommandsTest, FrontEndLinesAreLoggedAtTheirLevelWithControlsEscaped) {
  struct Case {
    std::string label, level, message, logged;  // logged: empty when nothing may appear
  };
  const std::vector<Case> cases{
      {"error", "error", "page crashed", "ERROR [quorix_app::commands::system::app] [frontend] page crashed"},
      {"warn", "warn", "slow frame", "WARN [quorix_app::commands::system::app] [frontend] slow frame"},
      {"a forged second line stays on one line", "warn", "x\n2026-01-01T00:00:00Z ERROR [quorix_app] fake",
       "[frontend] x\\x0a2026-01-01T00:00:00Z ERROR [quorix_app] fake"},
      {"capitals are another level", "Error", "not logged", ""},
      {"info is not logged", "info", "not logged either", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Journal log;
    quorix_test::JournalCapture capture(log);
    auto answer = call("log_from_frontend", {{"level", c.level}, {"message", c.message}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(json(answer), nullptr);
    if (c.logged.empty()) {
      for (const auto& l : log.lines()) EXPECT_EQ(l.find("[frontend]"), std::string::npos) << l;
    } else {
      EXPECT_TRUE(log.wait_containing(c.logged)) << c.logged;
      for (const auto& l : log.lines()) EXPECT_EQ(l.find('\n'), std::string::npos);
    }
  }
  auto wrong = call("log_from_frontend", {{"level", 3}, {"message", "m"}});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("invalid args `level` for command `log_from_frontend`"))
      << wrong.error();
}

TEST_F(HotkeyCommandsTest, DockAndLaunchAtLoginAreRememberedInTheConfiguration) {
  ASSERT_TRUE(call("set_dock_visible", {{"visible", false}}));
  EXPECT_EQ(json(call("get_dock_visible", nlohmann::json::object())), false);
  ASSERT_TRUE(call("set_autostart_enabled", {{"enabled", true}}));
  EXPECT_EQ(json(call("get_autostart_enabled", nlohmann::json::object())), true);
  EXPECT_TRUE(autostart::is_enabled());
  auto saved = quorix_core::config::load_config();
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_FALSE(saved->app_behavior.show_in_dock);
  EXPECT_TRUE(saved->app_behavior.autostart);

  ASSERT_TRUE(call("set_autostart_enabled", {{"enabled", false}}));
  EXPECT_FALSE(autostart::is_enabled());
  EXPECT_EQ(json(call("get_autostart_enabled", nlohmann::json::object())), false);
}

TEST_F(HotkeyCommandsTest, FailuresAnswerTheirTextAndKeepTheRememberedValue) {
  // The configuration cannot be replaced while a folder stands where its file goes.
  fs::create_directories(quorix_core::config::config_path() / "x");
  auto dock = call("set_dock_visible", {{"visible", false}});
  ASSERT_FALSE(dock);
  EXPECT_TRUE(dock.error().starts_with("config error: write ")) << dock.error();
  EXPECT_EQ(json(call("get_dock_visible", nlohmann::json::object())), true);

  // The login item cannot be written where its folder is a file: the setting is left alone.
  fs::create_directories(autostart::entry_path().parent_path().parent_path());
  std::ofstream(autostart::entry_path().parent_path()) << "not a folder";
  fs::remove_all(quorix_core::config::config_path());
  auto login = call("set_autostart_enabled", {{"enabled", false}});
  ASSERT_TRUE(login) << login.error();  // nothing to remove is no failure
  auto enable = call("set_autostart_enabled", {{"enabled", true}});
  ASSERT_FALSE(enable);
  EXPECT_EQ(json(call("get_autostart_enabled", nlohmann::json::object())), false);
}

}  // namespace
}  // namespace quorix_app::commands
