// The desktop portal's shortcut session and remote-desktop keyboard against the portal double
// on a private session bus: what each call asks the desktop, the signals coming back, the
// consent asked once and kept, and the time limit of a dialog nobody answers.
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "app/platform/portal.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/desktop_rig.hpp"
#include "tests/support/portal_double.hpp"
#include "tests/support/temp_home.hpp"

namespace quorix_app::platform {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorix_test::DesktopRig;
using quorix_test::PortalDouble;

// The signals a shortcut session reported, as "dictation+" / "dictation-".
class Signals {
 public:
  PortalShortcutSignal callback() {
    return [this](const std::string& id, bool activated) {
      std::lock_guard lock(mutex_);
      heard_.push_back(id + (activated ? "+" : "-"));
      cv_.notify_all();
    };
  }
  std::vector<std::string> wait_count(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return heard_.size() >= n; });
    return heard_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> heard_;
};

class Portal : public quorix_test::TempHomeTest {
 protected:
  static void SetUpTestSuite() {
    DesktopRig::Options o;
    o.bus = true;
    rig_ = std::make_unique<DesktopRig>(o);
  }
  static void TearDownTestSuite() { rig_.reset(); }
  static DesktopRig& bus_rig() { return *rig_; }
  static inline std::unique_ptr<DesktopRig> rig_;
  std::unique_ptr<PortalDouble> start_double(std::vector<std::string> args = {}) {
    return std::make_unique<PortalDouble>(bus_rig().client_env(), home() / "portal.log",
                                          PortalDouble::Options{std::move(args)});
  }
};

TEST_F(Portal, ShortcutSessionBindsTheTriggersAndReportsBothSignalForms) {
  for (const bool short_signals : {false, true}) {
    SCOPED_TRACE(short_signals ? "signals without options" : "signals with options");
    auto portal = start_double(short_signals ? std::vector<std::string>{"--short-signals"}
                                             : std::vector<std::string>{});
    Signals signals;
    auto session = open_global_shortcuts(signals.callback());
    ASSERT_TRUE(session) << session.error();
    auto created = portal->wait_call("CreateSession");
    ASSERT_TRUE(created);
    // The tokens name the request and the session paths the client watches.
    EXPECT_FALSE((*created)["options"].value("handle_token", "").empty());
    EXPECT_FALSE((*created)["options"].value("session_handle_token", "").empty());

    ASSERT_TRUE(
        (*session)->bind({{"dictation", "Dictation", "CTRL+space"}, {"translation", "Translation", ""}}));
    auto bound = portal->wait_call("BindShortcuts");
    ASSERT_TRUE(bound);
    const json shortcuts = (*bound)["shortcuts"];
    ASSERT_EQ(shortcuts.size(), 2u) << bound->dump();
    EXPECT_EQ(shortcuts[0][0], "dictation");
    EXPECT_EQ(shortcuts[0][1]["preferred_trigger"], "CTRL+space");
    EXPECT_EQ(shortcuts[0][1]["description"], "Dictation");
    EXPECT_EQ(shortcuts[1][0], "translation");
    EXPECT_FALSE(shortcuts[1][1].contains("preferred_trigger"));

    ASSERT_TRUE(portal->signal("dictation", true));
    ASSERT_TRUE(portal->signal("dictation", false));
    ASSERT_TRUE(portal->signal("translation", true));
    EXPECT_EQ(signals.wait_count(3), (std::vector<std::string>{"dictation+", "dictation-", "translation+"}));
  }
}

TEST_F(Portal, ShortcutSignalsOfAnotherClientAreIgnored) {
  auto portal = start_double();
  Signals signals;
  auto session = open_global_shortcuts(signals.callback());
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE((*session)->bind({{"dictation", "Dictation", "CTRL+space"}}));
  auto created = portal->wait_call("BindShortcuts");
  ASSERT_TRUE(created);
  const std::string path = (*created)["session"];
  // Any client may send a signal with the portal's path and interface; only the portal's count.
  auto forged = quorix_test::run_program(
      {"gdbus", "emit", "--session", "--object-path", "/org/freedesktop/portal/desktop", "--signal",
       "org.freedesktop.portal.GlobalShortcuts.Activated", path, "dictation", "0", "@a{sv} {}"},
      bus_rig().client_env());
  ASSERT_EQ(forged.status, 0);
  ASSERT_TRUE(portal->signal("dictation", false));
  EXPECT_EQ(signals.wait_count(1), std::vector<std::string>{"dictation-"});
}

TEST_F(Portal, ADialogNobodyAnswersOrTheUserDeclinesIsAnError) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--silent", "CreateSession"}, "did not answer GlobalShortcuts.CreateSession"},
      {{"--deny", "CreateSession"}, "declined GlobalShortcuts.CreateSession"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto portal = start_double(c.args);
    auto session = open_global_shortcuts([](const std::string&, bool) {}, 500ms);
    ASSERT_FALSE(session);
    EXPECT_NE(session.error().find(c.error), std::string::npos) << session.error();
  }
  // No portal at all (once the bus has seen the last double go).
  ASSERT_TRUE(quorix_test::poll_until(
      [] {
        return quorix_test::run_program(
                   {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                    "org.freedesktop.portal.Desktop"},
                   bus_rig().client_env())
                   .out.find("false") != std::string::npos;
      },
      10s, 20ms));
  auto none = open_global_shortcuts([](const std::string&, bool) {}, 500ms);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("no desktop portal"), std::string::npos) << none.error();
}

TEST(PortalTrigger, KeysBecomeTheTriggerOrARefusalNamingTheReason) {
  struct Case {
    std::vector<std::string> keys;
    std::string trigger;  // empty: refused
    std::string reason;
  } cases[] = {
      {{"left_control", "space"}, "CTRL+space", ""},
      {{"right_command", "left_shift", "space"}, "SHIFT+LOGO+space", ""},
      {{"right_control"}, "Control_R", ""},
      {{"left_option", "right_shift"}, "ALT+Shift_R", ""},
      {{"LEFT_CONTROL", "Space"}, "CTRL+space", ""},
      {{"fn"}, "", "cannot bind fn"},
      {{"fn", "left_shift"}, "", "cannot bind fn"},
      {{"mouse_back"}, "", "cannot bind mouse buttons"},
      {{"caps_lock"}, "", "cannot bind caps_lock"},
      {{}, "", "no keys"},
  };
  for (const auto& c : cases) {
    auto got = portal_trigger(c.keys);
    if (c.trigger.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_NE(got.error().find(c.reason), std::string::npos) << got.error();
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.trigger);
    }
  }
}

class PortalKeyboardTest : public quorix_test::TempHomeTest {
 protected:
  static void SetUpTestSuite() { rig_ = std::make_unique<DesktopRig>(DesktopRig::Options::window()); }
  static void TearDownTestSuite() { rig_.reset(); }
  void SetUp() override {
    TempHomeTest::SetUp();
    rig_->field_command({{"entry", ""}, {"focus", "entry"}});
    rig_->focus_field_window();
  }
  std::filesystem::path token() const { return home() / "data" / "remote-desktop-token"; }
  // The first chord asks the desktop; later starts hand the kept token back and do not ask.
  void consent_once_then_reuse(const std::string& keys, const std::vector<std::string>& second_chord,
                               const std::string& typed) {
    PortalDouble portal(rig_->client_env(), home() / "portal.log", {{"--keys", keys}});
    const auto consents = [&] {
      return portal.count([](const json& l) { return l.contains("consent") && l["consent"].get<bool>(); });
    };
    {
      auto keyboard = make_portal_keyboard(token());
      // Nothing agreed yet: whether keys may be posted is answered without a dialog.
      EXPECT_FALSE(keyboard->post_chord({}));
      ASSERT_TRUE(keyboard->post_chord({"h"}));
      ASSERT_TRUE(keyboard->post_chord(second_chord));
      auto field =
          rig_->wait_field_text([&](const std::string& entry, const std::string&) { return entry == typed; });
      ASSERT_TRUE(field);
      EXPECT_EQ(field->first, typed);
    }
    auto selected = portal.wait_call("SelectDevices");
    ASSERT_TRUE(selected);
    // Both chords went on to the display server.
    for (int chord = 0; chord < 2; ++chord)
      ASSERT_TRUE(portal.wait_for([](const json& l) { return l.contains("delivered"); }));
    EXPECT_EQ((*selected)["options"]["types"], 1);
    EXPECT_EQ((*selected)["options"]["persist_mode"], 2);
    EXPECT_FALSE((*selected)["options"].contains("restore_token"));
    EXPECT_EQ(consents(), 1u);
    EXPECT_EQ(portal.count([](const json& l) { return l.value("call", "") == "Start"; }), 1u)
        << "one session serves every chord";

    // Kept owner-only.
    struct stat st {};
    ASSERT_EQ(::stat(token().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(quorix_test::read_text_file(token()), "restore-1\n");

    // A later process: the kept token is handed back and the desktop does not ask.
    auto again = make_portal_keyboard(token());
    EXPECT_TRUE(again->post_chord({}));
    ASSERT_TRUE(again->post_chord({"o"}));
    auto restored = portal.wait_call("SelectDevices");
    ASSERT_TRUE(restored);
    EXPECT_EQ((*restored)["options"]["restore_token"], "restore-1");
    ASSERT_TRUE(portal.wait_for([](const json& l) { return l.contains("consent"); }));
    EXPECT_EQ(consents(), 1u);
    EXPECT_EQ(quorix_test::read_text_file(token()), "restore-2\n") << "the token answered last is kept";
    auto field = rig_->wait_field_text(
        [&](const std::string& entry, const std::string&) { return entry == typed + "o"; });
    ASSERT_TRUE(field);
    EXPECT_EQ(field->first, typed + "o");
    // The key is up again before the double goes (a key left down would repeat into the next test).
    ASSERT_TRUE(portal.wait_for([](const json& l) { return l.contains("delivered"); }));
  }
  static inline std::unique_ptr<DesktopRig> rig_;
};

TEST_F(PortalKeyboardTest, FirstChordAsksTheDesktopAndLaterStartsReuseTheKeptToken) {
  consent_once_then_reuse("xdotool", {"Shift_L", "i"}, "hI");
}

// The same on Wayland: the double hands the chords to the compositor's virtual keyboard.
class WaylandPortalKeyboardTest : public PortalKeyboardTest {
 protected:
  static void SetUpTestSuite() { rig_ = std::make_unique<DesktopRig>(DesktopRig::Options::wayland_window()); }
};

TEST_F(WaylandPortalKeyboardTest, FirstChordAsksTheDesktopAndLaterStartsReuseTheKeptToken) {
  // wtype types each keysym from a keymap of its own, where a held Shift changes no letter.
  consent_once_then_reuse("wtype", {"i"}, "hi");
}

TEST_F(PortalKeyboardTest, AStartNobodyAnswersFailsWithinItsLimitAndTheNextChordAsksAgain) {
  {
    PortalDouble silent(rig_->client_env(), home() / "silent.log", {{"--silent", "Start"}});
    auto keyboard = make_portal_keyboard(token(), 500ms);
    auto posted = keyboard->post_chord({"h"});
    ASSERT_FALSE(posted);
    EXPECT_NE(posted.error().find("did not answer RemoteDesktop.Start"), std::string::npos) << posted.error();
    EXPECT_FALSE(std::filesystem::exists(token()));
  }
  PortalDouble portal(rig_->client_env(), home() / "portal.log", {{"--keys", "xdotool"}});
  auto keyboard = make_portal_keyboard(token(), 5s);
  ASSERT_TRUE(keyboard->post_chord({"k"}));
  auto field =
      rig_->wait_field_text([](const std::string& entry, const std::string&) { return entry == "k"; });
  ASSERT_TRUE(field);
  EXPECT_EQ(field->first, "k");
  ASSERT_TRUE(portal.wait_for([](const json& l) { return l.contains("delivered"); }));
}

}  // namespace
}  // namespace quorix_app::platform
