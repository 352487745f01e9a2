// The shell's operations in-process: placement over a fake display, the remembered avatar
// position, deep links, the tray model, the live shortcut set-up of save_config, the exit path
// and the update feed.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "app/framework/autostart.hpp"
#include "app/shell/crash_reporter.hpp"
#include "app/framework/deferred.hpp"
#include "app/framework/window_host.hpp"
#include "app/commands/account_state.hpp"
#include "core/account/oauth_callback.hpp"
#include "app/commands/registry.hpp"
#include "app/shell/deep_link.hpp"
#include "app/framework/desktop_entry.hpp"
#include "app/plugins/input/shortcuts.hpp"
#include "app/plugins/input/suppressed.hpp"
#include "app/shell/setup.hpp"
#include "app/framework/state.hpp"
#include "app/framework/exit.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/updater.hpp"
#include "app/framework/windows.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/desktop_rig.hpp"
#include "app/plugins/system/permission.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/recorded_events.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace quorix_app;
using nlohmann::json;
using platform::Monitor;
using platform::Point;
using platform::Rect;

class FakeDisplay : public platform::DisplayProvider {
 public:
  std::vector<Monitor> screens;
  Point cursor;
  bool fail = false;
  std::expected<std::vector<Monitor>, std::string> monitors() override {
    if (fail) return std::unexpected(std::string("no display"));
    return screens;
  }
  std::expected<Point, std::string> cursor_position() override { return cursor; }
};

using Events = quorix_test::RecordedEvents;

class ShellTest : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    windows::reset_for_testing();
    tray::reset_for_testing();
    std::filesystem::create_directories(data_dir());
    // Two monitors: a plain one with a top panel, and a 2x one to its right.
    display_.screens = {Monitor{Rect{0, 0, 1920, 1080}, Rect{0, 30, 1920, 1050}, 1.0},
                        Monitor{Rect{1920, 0, 3840, 2160}, Rect{1920, 0, 3840, 2100}, 2.0}};
    display_.cursor = {2500, 900};  // on the second monitor
    app_.windows = &windows_;
    app_.displays = &display_;
    app_.state = &state_;
    app_.emit = [this](std::string_view e, const json& p) { events_.record(e, p); };
  }

  void TearDown() override {
    // Work the shell scheduled for later refers to this fixture's objects.
    deferred::cancel_all();
    TempHomeTest::TearDown();
  }

  WindowRecord window(std::string_view label) { return windows_.get(label).value(); }

  FakeDisplay display_;
  WindowHost windows_;
  AppState state_;
  Events events_;
  AppHandle app_;
};

TEST_F(ShellTest, FloatingBarIsCentredOnTheMonitorUnderThePointer) {
  // Every show first remembers the application in front; a hide does not.
  int captured = 0;
  windows::on_floating_bar_showing([&captured] { ++captured; });
  windows::toggle_floating_bar(app_, true);
  EXPECT_EQ(captured, 1);
  auto bar = window(windows::kFloatingBar);
  EXPECT_TRUE(bar.visible);
  EXPECT_EQ(bar.width, 280);
  EXPECT_EQ(bar.height, 90);
  // Work area of the 2x monitor in logical pixels: x 960..2880, bottom 1050.
  EXPECT_DOUBLE_EQ(*bar.x, 960 + (1920 - 280) / 2.0);
  EXPECT_DOUBLE_EQ(*bar.y, 1050 - 90 - 6);
  EXPECT_TRUE(windows::has_no_activate_style(windows::kFloatingBar));

  // Shown again while visible: stays where and as large as it is.
  windows_.set_position(windows::kFloatingBar, 5, 5);
  windows::toggle_floating_bar(app_, true);
  EXPECT_EQ(*window(windows::kFloatingBar).x, 5);
  EXPECT_EQ(captured, 2);

  // A resize re-centres at the new size; outside every monitor the first one is used.
  display_.cursor = {-50, -50};
  windows::resize_floating_bar(app_, 320, 140);
  bar = window(windows::kFloatingBar);
  EXPECT_EQ(bar.width, 320);
  EXPECT_DOUBLE_EQ(*bar.x, (1920 - 320) / 2.0);
  EXPECT_DOUBLE_EQ(*bar.y, 30 + 1050 - 140 - 6);

  windows_.show(windows::kCardWindow);
  windows::toggle_floating_bar(app_, false);
  EXPECT_FALSE(window(windows::kFloatingBar).visible);
  EXPECT_FALSE(window(windows::kCardWindow).visible);
  EXPECT_EQ(captured, 2);

  // The card centres itself on the work area of the pointer's monitor, in logical pixels.
  display_.cursor = {2500, 900};
  windows_.use_displays(&display_);
  ASSERT_TRUE(windows_.center(windows::kCardWindow));
  EXPECT_DOUBLE_EQ(*window(windows::kCardWindow).x, 960 + (1920 - 320) / 2.0);
  EXPECT_DOUBLE_EQ(*window(windows::kCardWindow).y, (1050 - 280) / 2.0);

  // Without monitor information nothing moves.
  display_.fail = true;
  windows::resize_floating_bar(app_, 400, 100);
  EXPECT_DOUBLE_EQ(*window(windows::kFloatingBar).x, (1920 - 320) / 2.0);
}

TEST_F(ShellTest, AvatarPositionIsRememberedAcrossRestarts) {
  // Follow the application's wiring: every move of the avatar window is recorded.
  windows_.on_moved([](std::string_view label, double x, double y) {
    if (label == windows::kAvatarWindow) windows::avatar_window_moved(x, y, 1.0);
  });
  windows::reset_for_testing();
  // Default place: 24 px from the right of the work area, above the floating bar.
  windows::show_avatar_window(app_);
  auto avatar = window(windows::kAvatarWindow);
  EXPECT_TRUE(avatar.visible);
  EXPECT_EQ(avatar.width, 360);
  EXPECT_DOUBLE_EQ(*avatar.x, 2880 - 360 - 24);
  EXPECT_DOUBLE_EQ(*avatar.y, 1050 - 6 - 90 - 8 - 520);
  EXPECT_TRUE(events_.wait_for("avatar:window-shown", 2));

  // A move of 100 physical pixels on a 2x display is 50 logical ones.
  windows::avatar_window_moved(300, 200, 2.0);
  windows::hide_avatar_window(app_);
  EXPECT_FALSE(window(windows::kAvatarWindow).visible);
  auto text = quorix_test::read_text_file(windows::window_positions_path());
  EXPECT_EQ(json::parse(text), (json{{"avatar", {150.0, 100.0}}}));
  EXPECT_NE(text.find("\n  \"avatar\": [\n    150.0,\n    100.0\n  ]"), std::string::npos) << text;

  // A new process has nothing pending and reads the file.
  windows::reset_for_testing();
  windows::show_avatar_window(app_);
  EXPECT_DOUBLE_EQ(*window(windows::kAvatarWindow).x, 150);
  EXPECT_DOUBLE_EQ(*window(windows::kAvatarWindow).y, 100);
}

TEST_F(ShellTest, UnreadablePositionFilesFallBackToTheDefaultPlace) {
  for (const char* content : {"{not json", R"({"avatar": [1, 2], "avatar": [3, 4]})", R"({"avatar": null})",
                              R"({"avatar": [1]})", R"([1, 2])"}) {
    windows::reset_for_testing();
    std::ofstream(windows::window_positions_path(), std::ios::trunc) << content;
    EXPECT_EQ(windows::read_avatar_position(windows::window_positions_path()), std::nullopt) << content;
    windows::apply_avatar_target_position(app_);
    EXPECT_DOUBLE_EQ(*window(windows::kAvatarWindow).x, 2880 - 360 - 24) << content;
  }
  std::ofstream(windows::window_positions_path(), std::ios::trunc) << R"({"other": 1, "avatar": [-5000, 7]})";
  EXPECT_EQ(windows::read_avatar_position(windows::window_positions_path()), (std::pair{-5000.0, 7.0}));
}

TEST_F(ShellTest, HubVisibilityFollowsShowAndClose) {
  windows::show_hub(app_);
  EXPECT_TRUE(windows::hub_is_visible(app_));
  windows_.on_close_requested([this](std::string_view) { windows::close_hub(app_); });
  EXPECT_TRUE(windows_.request_close(windows::kHub));
  EXPECT_FALSE(windows::hub_is_visible(app_));
  EXPECT_EQ(events_.named("hub:visibility"), (std::vector<json>{true, false}));

  windows::open_bram_with_active_task(app_, std::nullopt);
  EXPECT_TRUE(windows::hub_is_visible(app_));
  windows::open_bram_with_active_task(app_, "sess-7");
  EXPECT_EQ(events_.named("bram:focus"),
            (std::vector<json>{json{{"active_session_id", nullptr}}, json{{"active_session_id", "sess-7"}}}));
}

// The table's 1200 x 812 is taller than a laptop's screen: the first showing fits the hub into
// the work area of the pointer's monitor, centred; later showings leave it where it was put.
TEST_F(ShellTest, TheHubOpensInsideTheWorkAreaOfThePointersMonitor) {
  struct Case {
    const char* name;
    Monitor monitor;
    Rect want;  // logical
  };
  const Case cases[] = {
      {"a laptop screen with a top panel: cut to the work area's height",
       Monitor{Rect{0, 0, 1366, 768}, Rect{0, 27, 1366, 741}, 1.0}, Rect{83, 27, 1200, 741}},
      {"a large screen: the table's size, centred",
       Monitor{Rect{0, 0, 1920, 1080}, Rect{0, 30, 1920, 1050}, 1.0},
       Rect{360, 30 + (1050 - 812) / 2.0, 1200, 812}},
      {"a 2x screen right of another: logical pixels of its work area",
       Monitor{Rect{1920, 0, 2732, 1536}, Rect{1920, 0, 2732, 1480}, 2.0},
       Rect{960 + (1366 - 1200) / 2.0, 0, 1200, 740}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = windows::hub_frame_on(c.monitor, 1200, 812);
    EXPECT_DOUBLE_EQ(frame.x, c.want.x);
    EXPECT_DOUBLE_EQ(frame.y, c.want.y);
    EXPECT_DOUBLE_EQ(frame.width, c.want.width);
    EXPECT_DOUBLE_EQ(frame.height, c.want.height);
  }

  // Through the shell: the pointer's monitor is the 2x one (work area 1920 x 1050 logical).
  display_.screens[1] = Monitor{Rect{1920, 0, 2732, 1536}, Rect{1920, 0, 2732, 1480}, 2.0};
  display_.cursor = {2500, 900};
  windows::show_hub(app_);
  auto hub = window(windows::kHub);
  EXPECT_EQ(hub.width, 1200);
  EXPECT_EQ(hub.height, 740);
  EXPECT_DOUBLE_EQ(*hub.x, 960 + (1366 - 1200) / 2.0);
  EXPECT_DOUBLE_EQ(*hub.y, 0);
  // Moved by the user, hidden and shown again: it stays.
  windows_.set_position(windows::kHub, 40, 50);
  windows::close_hub(app_);
  windows::show_hub(app_);
  EXPECT_DOUBLE_EQ(*window(windows::kHub).x, 40);
  EXPECT_EQ(window(windows::kHub).height, 740);
}

// A window's title is its page's, never an address with the bridge's token.
TEST_F(ShellTest, WindowTitlesComeFromThePageButNeverShowItsAddress) {
  struct Case {
    const char* page;
    const char* fallback;
    const char* want;
  };
  const Case cases[] = {
      {"历史 – Quorix", "", "历史 – Quorix"},
      {"Quorix Status", "Quorix Status", "Quorix Status"},
      {"", "", "Quorix"},
      {"  ", "Quorix Card", "Quorix Card"},
      {"http://127.0.0.1:40123/?label=hub&token=abc#/home", "", "Quorix"},
      {"127.0.0.1:40123/?label=hub", "Quorix Status", "Quorix Status"},
      {"?token=abc", "", "Quorix"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows::window_title_for(c.page, c.fallback), c.want) << c.page;
}

TEST_F(ShellTest, InstallSkillLinksAreQueuedOnlyWhenComplete) {
  struct Case {
    const char* url;
    std::optional<json> pending;
  };
  const Case cases[] = {
      {"quorix://install-skill?slug=abc&version=1.2.0", json{{"slug", "abc"}, {"version", "1.2.0"}}},
      {"quorix://install-skill/any/path?version=2&slug=a+b%21&slug=later",
       json{{"slug", "later"}, {"version", "2"}}},
      {"quorix://install-skill?slug=abc", std::nullopt},
      {"quorix://install-skill?slug=abc&version=", std::nullopt},
      {"quorix://other?slug=abc&version=1", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    state_.pending_skill_install.reset();
    windows_.hide(windows::kHub);
    deep_link::handle_deep_link(app_, c.url);
    EXPECT_EQ(state_.pending_skill_install, c.pending) << c.url;
    EXPECT_EQ(windows::hub_is_visible(app_), c.pending.has_value()) << c.url;
  }
  EXPECT_EQ(events_.named("skill:install-request").size(), 2u);
  EXPECT_TRUE(events_.named("hub:visibility").empty());
}

TEST_F(ShellTest, SignInLinksNeedAPendingSignInOfThisProcess) {
  namespace account = quorix_core::account;
  commands::AccountState account_state;
  account_state.emit = [this](std::string_view e, const nlohmann::ordered_json& p) {
    events_.record(e, json(p));
  };
  state_.account = &account_state;
  auto pending = [&] {
    std::lock_guard lock(account_state.pending_oauth_mutex);
    return account_state.pending_oauth;
  };
  const std::string good = "quorix://auth/callback?access_token=at&refresh_token=rt&user=%7B%22id%22%3A7%7D";
  deep_link::handle_deep_link(app_, good);
  EXPECT_FALSE(pending().has_value());

  auto id = account::PendingSignIns::instance().begin(std::chrono::minutes(5));
  // Malformed callbacks never use up the pending sign-in.
  for (const char* bad : {"quorix://auth/callback?refresh_token=r&user=%7B%7D",
                          "quorix://auth/callback?access_token=a&refresh_token=r&user=not-json",
                          "quorix://auth/other?access_token=a&refresh_token=r&user=%7B%7D"})
    deep_link::handle_deep_link(app_, bad);
  EXPECT_FALSE(pending().has_value());
  EXPECT_TRUE(account::PendingSignIns::instance().pending());

  deep_link::handle_deep_link(app_, good);
  ASSERT_TRUE(pending().has_value());
  EXPECT_EQ((*pending())["tokens"]["access_token"], "at");
  EXPECT_EQ(events_.named("auth:oauth-callback").size(), 1u);

  // A replay of the same link is refused: the sign-in is no longer pending.
  deep_link::handle_deep_link(app_, good);
  EXPECT_EQ(events_.named("auth:oauth-callback").size(), 1u);
  account::PendingSignIns::instance().end(id);
}

TEST_F(ShellTest, LinkTextHelpers) {
  EXPECT_EQ(deep_link::without_query("quorix://auth/callback?access_token=secret#x"),
            "quorix://auth/callback");
  auto parsed = deep_link::parse_url("QUORIX://Install-Skill:80/p?q=1#frag");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->scheme, "quorix");
  EXPECT_EQ(parsed->host, "install-skill");
  EXPECT_EQ(parsed->path, "/p");
  EXPECT_EQ(parsed->query, "q=1");
}

TEST_F(ShellTest, SecondLaunchBringsTheHubForwardAndHandlesOnlyLinks) {
  deep_link::on_second_launch(app_, {"--headless", "quorix://", "quorix://install-skill?slug=s&version=v"});
  EXPECT_TRUE(windows::hub_is_visible(app_));
  EXPECT_EQ(state_.pending_skill_install, (json{{"slug", "s"}, {"version", "v"}}));
  deep_link::on_open_url(app_, R"(["quorix://install-skill?slug=t&version=w"])");
  EXPECT_EQ(state_.pending_skill_install, (json{{"slug", "t"}, {"version", "w"}}));
  deep_link::on_open_url(app_, R"({"not": "a list"})");
  EXPECT_EQ(state_.pending_skill_install, (json{{"slug", "t"}, {"version", "w"}}));
}

TEST_F(ShellTest, TrayMenuMarksTheSelectedMicrophone) {
  std::vector<tray::InputDevice> devices{{"1", "USB Mic", false}, {"2", "auto", false}};
  tray::set_device_lister([&] { return devices; });
  tray::build_tray(app_);
  auto menu = tray::current_menu().value();
  ASSERT_EQ(menu.size(), 10u);
  EXPECT_EQ(menu[0].id, "open_hub");
  EXPECT_EQ(menu[6].label, "Version 0.3.26");
  EXPECT_FALSE(menu[6].enabled);
  EXPECT_EQ(menu[9].accelerator, "CmdOrCtrl+Q");
  auto mics = menu[3].children;
  ASSERT_EQ(mics.size(), 3u);
  EXPECT_EQ(mics[0].label, "Auto-detect (Unknown)");
  EXPECT_TRUE(mics[0].checked);
  // A device literally named "auto" shares the automatic item's id.
  EXPECT_EQ(mics[2].id, "mic_auto");

  tray::handle_menu_event(app_, "mic_USB Mic");
  EXPECT_EQ(state_.selected_mic, "USB Mic");
  mics = tray::current_menu().value()[3].children;
  EXPECT_FALSE(mics[0].checked);
  EXPECT_TRUE(mics[1].checked);

  devices[0].is_default = true;
  tray::handle_menu_event(app_, "mic_auto");
  EXPECT_EQ(state_.selected_mic, std::nullopt);
  mics = tray::current_menu().value()[3].children;
  EXPECT_EQ(mics[0].label, "Auto-detect (USB Mic)");
  EXPECT_TRUE(mics[0].checked);
}

TEST_F(ShellTest, TrayItemsOpenTheHubAskForUpdatesAndQuit) {
  bool quit = false;
  app_.request_exit = [&] { quit = true; };
  tray::handle_menu_event(app_, "settings");
  EXPECT_TRUE(windows::hub_is_visible(app_));
  EXPECT_EQ(events_.named("hub:navigate"), (std::vector<json>{"#/settings"}));
  tray::handle_menu_event(app_, "check_updates");
  EXPECT_TRUE(events_.wait_for("trigger-update-check", 1));
  EXPECT_EQ(events_.named("trigger-update-check"), (std::vector<json>{nullptr}));
  tray::handle_menu_event(app_, "unknown");
  EXPECT_FALSE(quit);
  tray::handle_menu_event(app_, "quit");
  EXPECT_TRUE(quit);
}

// The configuration commands run against a real engine in the temporary data folder.
class ConfigCommands : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    commands::register_all_commands(table_);
    quorix_core::engine::EngineOptions options;
    options.runtime_threads = 1;
    auto engine = quorix_core::QuorixEngine::create(std::move(options));
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    state_.engine.emplace(std::move(*engine));
  }

  commands::Outcome call(const std::string& name, json args) {
    std::promise<commands::Outcome> answer;
    commands::Dispatcher dispatcher(table_, runtime_, commands::CommandContext{&state_, &app_});
    dispatcher.dispatch_command(commands::Call{name, commands::Payload{std::move(args), {}},
                                               [&](commands::Outcome o) { answer.set_value(std::move(o)); }});
    auto f = answer.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return f.get();
  }

  json config_json() {
    auto lock = lock_or_recover(state_.engine_mutex);
    return json::parse(quorix_core::config::config_to_json(state_.engine->config()).dump());
  }

  quorix_core::runtime::Runtime runtime_{"test", 2};
  commands::CommandTable table_;
};

TEST_F(ConfigCommands, SaveConfigUpdatesTheLiveShortcutsInTheirOrders) {
  namespace input = plugins::input;
  input::SUPPRESSED = true;
  json config = config_json();
  config["hotkey"] = {{"dictate_keys", {"left_option"}},           {"translate_keys", {"right_option"}},
                      {"assistant_keys", {"left_command"}},        {"mouse_dictate_keys", {"mouse_back"}},
                      {"mouse_translate_keys", {"mouse_forward"}}, {"mouse_assistant_keys", {"space", "fn"}}};
  config["selected_mic"] = "Desk";
  auto saved = call("save_config", {{"config", config}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // Masks in dictate, translate, assistant order ...
  std::vector<int> masks;
  for (auto& m : input::MAC_COMBOS) masks.push_back(m.load());
  EXPECT_EQ(masks, (std::vector<int>{0x1, 0x2, 0x4, 0x400, 0x800, 0x140}));
  // ... the machine's lists in dictate, assistant, translate order.
  auto lists = input::current_shortcuts();
  EXPECT_EQ(lists.assistant, (std::vector<std::string>{"left_command"}));
  EXPECT_EQ(lists.translate, (std::vector<std::string>{"right_option"}));
  EXPECT_TRUE(input::MACHINE_ENABLED);
  EXPECT_TRUE(input::SUPPRESSED);  // onboarding not completed: left as it was
  EXPECT_EQ(state_.selected_mic, "Desk");
  EXPECT_EQ(config_json(), config);

  config["onboarding_completed"] = true;
  ASSERT_TRUE(call("save_config", {{"config", config}}).has_value());
  EXPECT_FALSE(input::SUPPRESSED);
  config["onboarding_completed"] = false;
  ASSERT_TRUE(call("save_config", {{"config", config}}).has_value());
  EXPECT_FALSE(input::SUPPRESSED);  // never re-suppressed by a save

  // Without a hotkey section the defaults are installed.
  ASSERT_TRUE(call("save_config", {{"config", {{"onboarding_completed", true}}}}).has_value());
  EXPECT_EQ(config_json()["hotkey"]["dictate_keys"], json::array({"fn"}));
  EXPECT_EQ(input::MAC_COMBOS[0].load(), 0x40);
}

// A new interface language reaches every window (one event) and the tray's menu at once; a save
// that keeps the language sends nothing.
TEST_F(ConfigCommands, AChangedLanguageReachesThePagesAndTheTrayAtOnce) {
  std::vector<tray::InputDevice> devices{{"1", "Desk Mic", true}};
  tray::set_device_lister([&] { return devices; });
  json config = config_json();
  config["primary_language"] = "English";
  ASSERT_TRUE(call("save_config", {{"config", config}}).has_value());
  tray::build_tray(app_);
  const auto changes = [this, before = events_.named("config:language-changed").size()] {
    auto all = events_.named("config:language-changed");
    return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  };

  const auto labels = [] {
    std::vector<std::string> out;
    const auto menu = tray::current_menu().value();
    for (const auto& item : menu)
      if (item.kind != tray::MenuItem::Kind::Separator) out.push_back(item.label);
    return out;
  };
  EXPECT_EQ(labels(), (std::vector<std::string>{"Open Quorix", "Settings...", "Select microphone",
                                                "Add word to dictionary", "Version 0.3.26",
                                                "Check for updates...", "Quit Quorix"}));

  config["primary_language"] = "繁體中文";
  ASSERT_TRUE(call("save_config", {{"config", config}}).has_value());
  EXPECT_EQ(changes(), (std::vector<json>{"繁體中文"}));
  EXPECT_EQ(labels(), (std::vector<std::string>{"打开 Quorix", "设置…", "选择麦克风", "添加词语到词典",
                                                "版本 0.3.26", "检查更新…", "退出 Quorix"}));
  EXPECT_EQ(tray::current_menu().value()[3].children[0].label, "自动检测（Desk Mic）");

  config["selected_mic"] = "Desk Mic";
  ASSERT_TRUE(call("save_config", {{"config", config}}).has_value());
  EXPECT_EQ(changes().size(), 1u);

  config["primary_language"] = "日本語";  // an interface in English
  ASSERT_TRUE(call("save_config", {{"config", config}}).has_value());
  EXPECT_EQ(changes(), (std::vector<json>{"繁體中文", "日本語"}));
  EXPECT_EQ(labels().front(), "Open Quorix");
}

TEST_F(ConfigCommands, AFailedWriteKeepsTheFileAndEngineButNotTheLiveSetUp) {
  json before = config_json();
  std::filesystem::create_directories(data_dir() / "config.yaml");  // cannot be written as a file
  json config = before;
  config["hotkey"]["dictate_keys"] = json::array({"right_shift"});
  config["selected_mic"] = "Other";
  auto saved = call("save_config", {{"config", config}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with("config error: ")) << saved.error();
  EXPECT_EQ(config_json(), before);
  EXPECT_EQ(plugins::input::MAC_COMBOS[0].load(), 0x200);
  EXPECT_EQ(state_.selected_mic, "Other");
}

TEST_F(ShellTest, TheExitPathSavesTheAvatarPositionAndEndsWithStatusZero) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    windows::update_avatar_position(12.5, 40);
    terminate::run_cleanup_and_exit(&state_);
    _exit(3);  // not reached
  }
  EXPECT_EQ(quorix_test::wait_for_exit(child), 0);
  EXPECT_EQ(windows::read_avatar_position(windows::window_positions_path()), (std::pair{12.5, 40.0}));
}

TEST_F(ShellTest, ARestartStartsTheNewInstanceBeforeTheOldOneEnds) {
  // The "new instance" is this test program listing no tests; its report file shows it ran.
  auto report = home() / "restarted.json";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto error =
        terminate::restart(&state_, {"--gtest_filter=NoSuchTest", "--gtest_output=json:" + report.string()});
    _exit(error.empty() ? 4 : 5);  // not reached when the restart worked
  }
  EXPECT_EQ(quorix_test::wait_for_exit(child), 0);
  EXPECT_TRUE(quorix_test::wait_for_file(report));
}

TEST_F(ShellTest, SetupShowsTheHubUnlessStartedAtLoginAfterOnboarding) {
  EXPECT_TRUE(shows_hub_at_start(false, true));
  EXPECT_TRUE(shows_hub_at_start(true, false));
  EXPECT_FALSE(shows_hub_at_start(true, true));
  EXPECT_TRUE(launched_at_login({"x", "--autostart"}));
  EXPECT_FALSE(launched_at_login({"--autostart=1"}));

  // Without a configuration the login entry is left as it is.
  SetupOptions setup_options;
  setup(app_, setup_options);
  EXPECT_FALSE(autostart::is_enabled());

  // Launch at login is on by default: the start writes the entry for the running program.
  quorix_core::engine::EngineOptions options;
  options.runtime_threads = 1;
  state_.engine.emplace(quorix_core::QuorixEngine::create(std::move(options)).value());
  setup(app_, setup_options);
  EXPECT_TRUE(windows::hub_is_visible(app_));
  ASSERT_TRUE(autostart::is_enabled());
  EXPECT_NE(
      quorix_test::read_text_file(autostart::entry_path())
          .find("Exec=" + desktop_entry::exec_argument(autostart::current_executable()) + " --autostart\n"),
      std::string::npos);
  EXPECT_TRUE(plugins::input::SUPPRESSED);  // onboarding not completed
  EXPECT_TRUE(tray::current_menu().has_value());

  // An entry the setting still wants stays as it is; one it no longer wants goes.
  ASSERT_TRUE(autostart::enable("/opt/Quorix App/quorix").has_value());
  setup(app_, setup_options);
  EXPECT_NE(quorix_test::read_text_file(autostart::entry_path())
                .find("Exec=\"/opt/Quorix App/quorix\" --autostart\n"),
            std::string::npos);
  auto config = state_.engine->config();
  config.app_behavior.autostart = false;
  ASSERT_TRUE(state_.engine->update_config(config).has_value());
  setup(app_, setup_options);
  EXPECT_FALSE(autostart::is_enabled());
}

// The accessibility support of the session is this desktop's trust: the shortcut set-up
// switches it on once the first-run guide is done, and asks nothing before.
TEST_F(ShellTest, HotkeySetUpSwitchesAccessibilityOnOnceTheGuideIsDone) {
  quorix_test::DesktopRig::Options rig_options;
  rig_options.bus = true;
  quorix_test::DesktopRig rig(rig_options);
  quorix_test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", rig.bus_address());
  quorix_test::LogCapture log;
  constexpr std::string_view kRequesting = "accessibility permission not granted — requesting";
  quorix_core::engine::EngineOptions options;
  options.runtime_threads = 1;
  state_.engine.emplace(quorix_core::QuorixEngine::create(std::move(options)).value());
  ASSERT_FALSE(plugins::system::permission::accessibility_enabled());

  setup_hotkey_monitoring(app_);
  EXPECT_FALSE(plugins::system::permission::accessibility_enabled());
  EXPECT_TRUE(log.matching(kRequesting).empty());

  auto config = state_.engine->config();
  config.onboarding_completed = true;
  ASSERT_TRUE(state_.engine->update_config(config).has_value());
  setup_hotkey_monitoring(app_);
  EXPECT_TRUE(plugins::system::permission::accessibility_enabled());
  EXPECT_EQ(log.matching(kRequesting).size(), 1u);
  // Already on: nothing more is requested.
  setup_hotkey_monitoring(app_);
  EXPECT_EQ(log.matching(kRequesting).size(), 1u);
}

TEST_F(ShellTest, EventsRepeatedLaterNeverOutliveTheApplication) {
  Events seen;
  {
    // An application whose window records and event sink end right after the avatar window
    // was shown and an update check asked for from the tray.
    WindowHost short_lived;
    AppHandle app;
    app.windows = &short_lived;
    app.displays = &display_;
    app.emit = [&seen](std::string_view e, const json& p) { seen.record(e, p); };
    windows::show_avatar_window(app);
    tray::handle_menu_event(app, "check_updates");
    deferred::cancel_all();  // what the exit path does before those objects go
  }
  // Work scheduled from now on still runs; it comes due after the cancelled work.
  auto later = std::make_shared<std::promise<void>>();
  deferred::run_after(std::chrono::milliseconds(700), [later] { later->set_value(); });
  ASSERT_EQ(later->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(seen.named("avatar:window-shown").size(), 1u);
  EXPECT_TRUE(seen.named("trigger-update-check").empty());
}

TEST_F(ShellTest, RewritesReplaceTheFileInsteadOfWritingIntoIt) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    fs::path file;
    fs::perms mode;
    std::function<void()> rewrite;
  };
  const std::vector<Case> cases = {
      {"window positions", windows::window_positions_path(), fs::perms::owner_read | fs::perms::owner_write,
       [] {
         windows::update_avatar_position(3, 4);
         windows::flush_avatar_position();
       }},
      {"autostart entry", autostart::entry_path(),
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
       [] { ASSERT_TRUE(autostart::enable("/opt/new/quorix").has_value()); }},
      {"machine identifier", data_dir() / "machine_id", fs::perms::owner_read | fs::perms::owner_write,
       [this] { crash_reporter::load_or_create_machine_id(data_dir()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.file.parent_path());
    const std::string old_text = "  \n";  // blank: even the machine identifier is made anew
    std::ofstream(c.file, std::ios::binary) << old_text;
    // A reader of the old file (here: a second name for it) never sees a half-written one.
    const fs::path old_name = c.file.string() + ".reader";
    fs::create_hard_link(c.file, old_name);
    c.rewrite();
    EXPECT_EQ(quorix_test::read_text_file(old_name), old_text);
    EXPECT_NE(quorix_test::read_text_file(c.file), old_text);
    EXPECT_EQ(fs::status(c.file).permissions() & fs::perms::all, c.mode);
    EXPECT_FALSE(fs::exists(c.file.string() + ".tmp"));
  }
}

// Real minisign keys sign the feed's entries; the feed is served on 127.0.0.1.
class UpdateFeed : public ::testing::Test {
 protected:
  static int run(const std::vector<std::string>& args) { return quorix_test::run_to_end(args); }
  void SetUp() override {
    for (const char* name : {"k", "other"})
      ASSERT_EQ(run({"/usr/bin/minisign", "-G", "-W", "-p", path(name) + ".pub", "-s", path(name) + ".key"}),
                0);
    std::ofstream(path("update.tar.gz")) << "archive";
    ASSERT_EQ(run({"/usr/bin/minisign", "-S", "-s", path("k.key"), "-m", path("update.tar.gz")}), 0);
    ASSERT_EQ(run({"/usr/bin/minisign", "-S", "-s", path("other.key"), "-m", path("update.tar.gz"), "-x",
                   path("other.minisig")}),
              0);
    key_ = quorix_test::read_text_file(path("k.pub"));
    good_sig_ = quorix_test::read_text_file(path("update.tar.gz.minisig"));
    other_sig_ = quorix_test::read_text_file(path("other.minisig"));
  }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string feed(const std::string& version, const std::string& signature) const {
    return json{{"version", version},
                {"notes", "Fixes"},
                {"pub_date", "2026-12-01T00:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"signature", signature}, {"url", "https://x/u.tar.gz"}}}}}}
        .dump();
  }
  quorix_test::TempDir dir_;
  std::string key_, good_sig_, other_sig_;
};

TEST_F(UpdateFeed, OffersOnlyNewerVersionsSignedByTheTrustedKey) {
  auto offer = updater::read_feed(200, feed("v0.4.0", good_sig_), "0.3.26", key_);
  ASSERT_TRUE(offer.has_value()) << offer.error();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ(updater::update_available_payload(**offer),
            (json{{"version", "0.4.0"}, {"body", "Fixes"}, {"date", "2026-12-01T00:00:00Z"}}));

  EXPECT_EQ(updater::read_feed(200, feed("0.3.26", good_sig_), "0.3.26", key_).value(), std::nullopt);
  EXPECT_EQ(updater::read_feed(204, "", "0.3.26", key_).value(), std::nullopt);
  EXPECT_EQ(updater::read_feed(200, feed("0.4.0", other_sig_), "0.3.26", key_).error(),
            "the update is signed with another key than the trusted one");
  EXPECT_FALSE(updater::read_feed(200, feed("0.4.0", "garbage"), "0.3.26", key_).has_value());
  EXPECT_FALSE(updater::read_feed(500, "", "0.3.26", key_).has_value());
  EXPECT_FALSE(updater::read_feed(200, "[]", "0.3.26", key_).has_value());
}

TEST_F(UpdateFeed, ChecksTheFeedAtTheBackendAddress) {
  quorix_test::FakeHttpServer server;
  quorix_test::FakeRoute route;
  route.body = feed("1.0.0", good_sig_);
  server.on("GET", "/api/releases/update/linux/x86_64", route);
  auto settings = context::make_updater_settings(server.url(""), key_);
  quorix_core::runtime::Runtime runtime("test", 1);
  quorix_core::net::HttpClient client;
  auto result = runtime.block_on(updater::check_for_update(client, settings, "0.3.26"));
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->version, "1.0.0");
}

// The background check waits on a clock of the test's: every wait is recorded and lasts until
// the test lets it end.
struct UpdaterLoopClock {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::duration> waits;
  std::optional<quorix_core::runtime::mpsc::Receiver<int>> go;
  std::atomic<bool> stopped{false};
  std::size_t wait_count() {
    std::lock_guard lock(mutex);
    return waits.size();
  }
  std::chrono::steady_clock::duration wait_at(std::size_t i) {
    std::lock_guard lock(mutex);
    return waits.at(i);
  }
};

boost::asio::awaitable<void> updater_test_wait(std::shared_ptr<UpdaterLoopClock> clock,
                                               std::chrono::steady_clock::duration d) {
  {
    std::lock_guard lock(clock->mutex);
    clock->waits.push_back(d);
  }
  auto released = clock->go->recv();
  if (!co_await std::move(released)) {
    // The test is over: the loop ends here rather than wait on a runtime that is going away.
    clock->stopped = true;
    throw std::runtime_error("the test's clock stopped");
  }
}

TEST_F(UpdateFeed, TheBackgroundCheckRunsAfter12SecondsThenEverySixHours) {
  quorix_test::FakeHttpServer server;
  quorix_test::FakeRoute route;
  route.body = feed("1.0.0", good_sig_);
  server.on("GET", "/api/releases/update/linux/x86_64", route);
  auto settings = context::make_updater_settings(server.url(""), key_);
  quorix_test::RecordedEvents events;
  AppHandle app;
  app.emit = [&events](std::string_view e, const nlohmann::ordered_json& p) { events.record(e, json(p)); };

  auto clock = std::make_shared<UpdaterLoopClock>();
  auto [go_tx, go_rx] = quorix_core::runtime::mpsc::unbounded_channel<int>();
  clock->go.emplace(std::move(go_rx));
  updater::LoopTiming timing;  // the real intervals, waited on the test's clock
  timing.wait = [clock](std::chrono::steady_clock::duration d) { return updater_test_wait(clock, d); };
  quorix_core::runtime::Runtime runtime("updater-loop", 1);
  quorix_core::net::HttpClient client;
  runtime.spawn(updater::updater_loop(app, client, settings, timing), "updater-under-test");

  using std::chrono::hours;
  using std::chrono::seconds;
  ASSERT_TRUE(quorix_test::poll_until([&] { return clock->wait_count() == 1; }));
  EXPECT_EQ(clock->wait_at(0), seconds(12));
  EXPECT_TRUE(server.requests().empty());  // nothing is asked before the first wait ends

  for (std::size_t check = 1; check <= 2; ++check) {
    ASSERT_TRUE(go_tx.try_send(1) == quorix_core::runtime::TrySend::Ok);
    ASSERT_TRUE(quorix_test::poll_until([&] { return clock->wait_count() == check + 1; }));
    EXPECT_EQ(clock->wait_at(check), hours(6));
    EXPECT_EQ(server.requests().size(), check);
    EXPECT_EQ(events.named("update-available").size(), check);
  }
  { auto stop = std::move(go_tx); }
  EXPECT_TRUE(quorix_test::poll_until([&] { return clock->stopped.load(); }));
  runtime.shutdown();
}

}  // namespace
