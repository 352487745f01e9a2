// The key observer: the consumption rule and its grabs as tables, then the real X key source
// end to end on the rig (XTest keys in, swallowed keys kept from the GTK window, the lists
// reaching the front-end and the shortcut machine).
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <gtest/gtest.h>

#include "app/framework/window_host.hpp"
#include "app/platform/keys.hpp"
#include "app/plugins/input/hotkey.hpp"
#include "app/plugins/input/shortcut_machine.hpp"
#include "app/plugins/input/shortcuts.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/desktop_rig.hpp"
#include "tests/support/recording_sessions.hpp"
#include "tests/support/xtest_keys.hpp"

namespace quorix_app::plugins::input {
namespace {

using namespace std::chrono_literals;
using hotkey_types::KeyMask;
using Keys = std::vector<std::string>;

constexpr KeyMask kFn = 0x40, kLeftShift = 0x80, kSpace = 0x100, kRightShift = 0x200, kMouseBack = 0x400,
                  kLeftControl = 0x10;

// The built-in lists in MAC_COMBOS order: dictate, translate, assistant, then the mouse ones.
void use_combos(std::array<Keys, 6> lists) { set_shortcut_combos(lists); }
const std::array<Keys, 6> kBuiltIn{Keys{"fn"}, Keys{"fn", "left_shift"}, Keys{"fn", "space"}, Keys{}, Keys{},
                                   Keys{}};

class HotkeyRule : public ::testing::Test {
 protected:
  void TearDown() override {
    use_combos({});
    PRESSED_MASK = 0;
    set_companion_key_handler({});
  }
};

TEST_F(HotkeyRule, KeyEventsOfACompleteShortcutAreSwallowed) {
  use_combos(kBuiltIn);
  struct Case {
    std::string label;
    KeyMask bit, pressed;  // pressed: the mask after the event's own update
    bool swallowed;
  };
  const std::vector<Case> cases{
      {"fn alone is a shortcut", kFn, kFn, true},
      {"space while fn is held", kSpace, kFn | kSpace, true},
      {"space alone", kSpace, kSpace, false},
      {"space released while fn is still held", kSpace, kFn, true},
      {"fn released while space is still held", kFn, kSpace, true},
      {"left shift with fn held", kLeftShift, kFn | kLeftShift, true},
      {"right shift with fn held is no shortcut of fn", kRightShift, kFn | kRightShift, false},
      {"a key outside the table", 0, kFn, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(should_consume(c.bit, c.pressed), c.swallowed);
  }
  // Mouse buttons: every release that leaves nothing held, shortcut or not.
  use_combos({});
  EXPECT_TRUE(should_consume_mouse(kMouseBack, false, 0));
  EXPECT_FALSE(should_consume_mouse(kMouseBack, false, kFn));
  EXPECT_FALSE(should_consume_mouse(kMouseBack, true, kMouseBack));
  use_combos({Keys{}, Keys{}, Keys{}, Keys{"mouse_back"}, Keys{}, Keys{}});
  EXPECT_TRUE(should_consume_mouse(kMouseBack, true, kMouseBack));

  // Names compare exactly: capitals and unknown names add no bit, an empty list never swallows.
  use_combos({Keys{"FN"}, Keys{"fn", "hyper"}, Keys{}, Keys{}, Keys{}, Keys{}});
  EXPECT_EQ(MAC_COMBOS[0].load(), 0);
  EXPECT_EQ(MAC_COMBOS[1].load(), kFn);
  EXPECT_TRUE(should_consume(kFn, kFn));
}

TEST_F(HotkeyRule, GrabsFollowTheHeldKeys) {
  struct Case {
    std::string label;
    std::array<Keys, 6> combos;
    KeyMask pressed;
    std::vector<Keys> grabs;
  };
  const std::vector<Case> cases{
      {"at rest only fn is taken", kBuiltIn, 0, {{"fn"}}},
      {"with fn held, the keys that complete a shortcut are taken too",
       kBuiltIn,
       kFn,
       {{"fn"}, {"left_shift"}, {"space"}}},
      {"a held modifier is part of the grab",
       {Keys{"left_control", "space"}, Keys{}, Keys{}, Keys{}, Keys{}, Keys{}},
       kLeftControl,
       {{"left_control", "space"}}},
      // The platform takes a grab's key whatever else is held: a modifier outside the shortcut
      // (the paste's own Ctrl) must leave every grab as it is.
      {"a held modifier no shortcut needs changes no grab",
       kBuiltIn,
       kFn | kLeftControl,
       {{"fn"}, {"left_shift"}, {"space"}}},
      {"the grab needing fewer modifiers covers the one needing more",
       {Keys{"fn"}, Keys{"left_shift", "fn"}, Keys{}, Keys{}, Keys{}, Keys{}},
       kLeftShift,
       {{"fn"}}},
      {"two shortcuts of one key needing different modifiers",
       {Keys{"left_control", "space"}, Keys{"left_shift", "space"}, Keys{}, Keys{}, Keys{}, Keys{}},
       kLeftControl | kLeftShift,
       {{"left_control", "space"}, {"left_shift", "space"}}},
      {"a modifier of a shortcut not held: no grab for it",
       {Keys{"left_control", "space"}, Keys{}, Keys{}, Keys{}, Keys{}, Keys{}},
       kLeftShift,
       {}},
      {"nothing configured, nothing taken", {}, kFn | kSpace, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    use_combos(c.combos);
    EXPECT_EQ(grabs_for(c.pressed), c.grabs);
  }
}

TEST_F(HotkeyRule, CompanionKeysGoToTheirHandlerOnceItIsThere) {
  platform::KeyEvent f19;
  f19.keysym = "F19";
  f19.code = 197;
  f19.down = true;
  EXPECT_FALSE(handle_key_event(f19));  // passes; nobody to hand it to yet
  EXPECT_EQ(PRESSED_MASK.load(), 0);
  std::vector<std::pair<int, bool>> handed;
  set_companion_key_handler([&](std::uint8_t vkey, bool down) { handed.emplace_back(vkey, down); });
  EXPECT_TRUE(handle_key_event(f19));
  f19.down = false;
  f19.keysym = "F20";
  EXPECT_TRUE(handle_key_event(f19));
  EXPECT_EQ(handed, (std::vector<std::pair<int, bool>>{{0x82, true}, {0x83, false}}));
  EXPECT_EQ(PRESSED_MASK.load(), 0);
}

// The key events a window itself gets, seen through a connection of our own that listens on it
// beside its owner: what the observer failed to keep from the window shows up here. GTK takes
// its keys as XInput 2 events, and a window that has those gets no core ones: listen the same way.
class WindowKeys {
 public:
  explicit WindowKeys(unsigned long window) : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("WindowKeys: no X display");
    int event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error) ||
        XIQueryVersion(display_, &major, &minor) != Success)
      throw std::runtime_error("WindowKeys: no XInput 2");
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display_, window, &mask, 1);
    XSync(display_, False);
  }
  ~WindowKeys() { XCloseDisplay(display_); }
  WindowKeys(const WindowKeys&) = delete;
  WindowKeys& operator=(const WindowKeys&) = delete;

  // The keysyms of the presses that reached the window, up to and including `marker` (at most
  // `limit`): events come in order, so once the marker is there nothing sent before it is missing.
  std::vector<std::string> presses_until(const std::string& marker, std::chrono::milliseconds limit) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.xcookie.type != GenericEvent || event.xcookie.extension != opcode_ ||
            !XGetEventData(display_, &event.xcookie))
          continue;
        const auto* key = static_cast<const XIDeviceEvent*>(event.xcookie.data);
        const char* name =
            XKeysymToString(XkbKeycodeToKeysym(display_, static_cast<KeyCode>(key->detail), 0, 0));
        XFreeEventData(display_, &event.xcookie);
        seen.emplace_back(name ? name : "?");
        if (seen.back() == marker) return seen;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return seen;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

 private:
  Display* display_;
  int opcode_ = 0;
};

class KeyObserverRigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = std::make_unique<quorix_test::DesktopRig>(quorix_test::DesktopRig::Options::window());
  }
  static void TearDownTestSuite() { rig_.reset(); }
  void SetUp() override {
    rig_->focus_field_window();
    rig_->field_command({{"entry", ""}, {"focus", "entry"}});
    MACHINE_ENABLED = true;
    SUPPRESSED = false;
    RECORDING_MODE = false;
    PRESSED_MASK = 0;
    use_combos(kBuiltIn);
    quorix_test::record_events(app_, events_);
    app_.windows = &windows_;
    machine_ = ShortcutMachine::create({services_, &runtime_, nullptr, {}});
    machine_->init(app_);
    observer_ = std::make_unique<KeyObserver>(app_, platform::default_keyboard(), *machine_);
    ASSERT_TRUE(observer_->installed());
    ASSERT_TRUE(observer_->wait_grabs_settled(10s));
  }
  void TearDown() override {
    observer_.reset();
    machine_.reset();
    use_combos({});
    RECORDING_MODE = false;
    PRESSED_MASK = 0;
  }
  bool heard(const std::string& line) { return events_.wait_for(line); }
  bool entry_becomes(const std::string& text) {
    auto got = rig_->wait_field_text([&](const std::string& e, const std::string&) { return e == text; });
    return got && got->first == text;
  }

  static inline std::unique_ptr<quorix_test::DesktopRig> rig_;
  WindowHost windows_;
  quorix_test::Journal events_;
  std::shared_ptr<quorix_test::RecordingSessions> services_ =
      std::make_shared<quorix_test::RecordingSessions>();
  AppHandle app_;
  quorix_core::runtime::Runtime runtime_{"hotkey-test", 2};
  std::shared_ptr<ShortcutMachine> machine_;
  std::unique_ptr<KeyObserver> observer_;
};

TEST_F(KeyObserverRigTest, FnSpaceIsKeptFromTheWindowAndBecomesAnAssistantCycle) {
  const std::string fn = platform::fn_standin_keysym();
  quorix_test::XTestKeys keys;
  keys.press(fn);
  ASSERT_TRUE(heard(R"(hotkey:pressing-keys ["fn"])"));
  ASSERT_TRUE(observer_->wait_grabs_settled(10s));
  keys.press("space");
  ASSERT_TRUE(heard(R"(hotkey:pressing-keys ["fn","space"])"));
  keys.release("space");
  ASSERT_TRUE(heard(R"(hotkey:pressing-keys ["fn"])"));
  keys.release(fn);
  ASSERT_TRUE(heard(R"(hotkey:pressing-keys [])"));
  EXPECT_TRUE(heard(R"(fsm:mode-changed "assistant")"));
  EXPECT_TRUE(heard(R"(fsm:state-changed "recording")"));
  EXPECT_TRUE(services_->calls.wait_for("assistant_begin greeting=none session=none"));

  // The "a" typed after arrives alone: neither the grabbed space nor the fn stand-in got there.
  ASSERT_TRUE(observer_->wait_grabs_settled(10s));
  ASSERT_TRUE(platform::default_keyboard()->post_chord({"a"}));
  EXPECT_TRUE(entry_becomes("a"));

  // Space on its own is no shortcut and types as usual.
  ASSERT_TRUE(platform::default_keyboard()->post_chord({"space"}));
  ASSERT_TRUE(platform::default_keyboard()->post_chord({"b"}));
  EXPECT_TRUE(entry_becomes("a b"));
}

// The dictation key (fn alone) is a shortcut whatever else is held, and it must stay one at
// every moment: a modifier that goes down and up (as the paste's own Ctrl does), or one that no
// shortcut names, must never let the key through to the focused window, where the context-menu
// key opens a menu that then takes every key and paste.
TEST_F(KeyObserverRigTest, TheShortcutKeyIsKeptFromTheWindowWhateverModifiersDo) {
  const std::string fn = platform::fn_standin_keysym();
  struct Case {
    std::string label;
    std::string modifier;
    std::string reported;        // the observer's list while the modifier is held
    bool let_go_with_the_press;  // released in the same breath as the key goes down
  };
  const std::vector<Case> cases{
      {"a modifier let go just as the key goes down", "Control_L", R"(["left_control"])", true},
      {"a modifier held that no shortcut names", "ISO_Level3_Shift", R"(["right_option"])", false},
      {"a modifier of the key table held", "Control_L", R"(["left_control"])", false},
  };
  quorix_test::XTestKeys keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WindowKeys window(rig_->field_window());
    // The observer has seen the modifier and its grabs follow what is held.
    const std::size_t before = events_.lines().size();
    keys.press(c.modifier);
    ASSERT_TRUE(events_.wait_until(
        [&](const std::vector<std::string>& all) {
          return std::find(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                           "hotkey:pressing-keys " + c.reported) != all.end();
        },
        10s));
    ASSERT_TRUE(observer_->wait_grabs_settled(10s));
    if (c.let_go_with_the_press) {
      keys.together({{c.modifier, false}, {fn, true}});
    } else {
      keys.press(fn);
    }
    keys.release(fn);
    if (!c.let_go_with_the_press) keys.release(c.modifier);
    keys.press("F1");
    keys.release("F1");
    const auto presses = window.presses_until("F1", 5s);
    ASSERT_FALSE(presses.empty());
    EXPECT_EQ(presses.back(), "F1") << "the window took no keys after the shortcut's";
    EXPECT_EQ(std::count(presses.begin(), presses.end(), fn), 0) << "the shortcut key reached the window";
    // A menu the key opened would keep the keyboard: close it before the next case.
    if (std::find(presses.begin(), presses.end(), fn) != presses.end()) {
      keys.press("Escape");
      keys.release("Escape");
    }
    ASSERT_TRUE(observer_->wait_grabs_settled(10s));
  }
}

// Keys that change while the observer is still reporting an earlier change are each reported,
// in order: a tap that starts a dictation and the press that ends it reach the machine as such,
// however late the observer's thread gets to run on a busy machine.
TEST_F(KeyObserverRigTest, KeysThatChangeWhileTheLastChangeIsReportedAreEachReported) {
  observer_.reset();
  std::mutex mutex;
  std::condition_variable changed;
  bool reporting = false, go_on = false;
  AppHandle app = app_;
  // The report of the first press takes until the test lets it go on.
  app.emit = [&](std::string_view event, const nlohmann::json& payload) {
    events_.add(fmt::format("{} {}", event, payload.dump()));
    if (event != "hotkey:pressing-keys" || payload != nlohmann::json::array({"fn"})) return;
    std::unique_lock lock(mutex);
    if (reporting) return;
    reporting = true;
    changed.notify_all();
    changed.wait(lock, [&] { return go_on; });
  };
  auto let_go = [&] {
    std::lock_guard lock(mutex);
    go_on = true;
    changed.notify_all();
  };
  observer_ = std::make_unique<KeyObserver>(app, platform::default_keyboard(), *machine_);
  ASSERT_TRUE(observer_->wait_grabs_settled(10s));

  const std::string fn = platform::fn_standin_keysym();
  quorix_test::XTestKeys keys;
  keys.press(fn);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return reporting; }));
  }
  keys.release(fn);
  keys.press(fn);
  keys.press("space");
  // The listener has heard all three while the report of the first still waits.
  const bool heard_all = quorix_test::poll_until([] { return PRESSED_MASK.load() == (kFn | kSpace); });
  let_go();
  ASSERT_TRUE(heard_all);
  ASSERT_TRUE(heard(R"(hotkey:pressing-keys ["fn","space"])"));
  std::vector<std::string> reported;
  for (const auto& line : events_.lines())
    if (line.starts_with("hotkey:pressing-keys")) reported.push_back(line.substr(line.find(' ') + 1));
  // The machine is fed the same lists after each report.
  EXPECT_EQ(reported, (std::vector<std::string>{R"(["fn"])", "[]", R"(["fn"])", R"(["fn","space"])"}));
  keys.release("space");
  keys.release(fn);
  EXPECT_TRUE(heard(R"(hotkey:pressing-keys [])"));
}

TEST_F(KeyObserverRigTest, RecordingAShortcutReportsRawMasksAndFeedsNothingToTheMachine) {
  RECORDING_MODE = true;
  const std::string fn = platform::fn_standin_keysym();
  quorix_test::XTestKeys keys;
  keys.press(fn);
  ASSERT_TRUE(heard("hotkey:recording 64"));
  keys.press("space");
  ASSERT_TRUE(heard("hotkey:recording 320"));
  keys.release("space");
  keys.release(fn);
  ASSERT_TRUE(heard("hotkey:recording 0"));
  for (const auto& line : events_.lines()) {
    EXPECT_FALSE(line.starts_with("hotkey:pressing-keys")) << line;
    EXPECT_NE(line, R"(fsm:state-changed "prewarming")");
  }
  EXPECT_EQ(machine_->current_state(), "idle");
}

}  // namespace
}  // namespace quorix_app::plugins::input
