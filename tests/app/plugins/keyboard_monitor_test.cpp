// The edit monitor's keyboard monitor: how key-downs are classed, and the real X key source on
// the rig feeding a monitor until the monitor goes.
#include <gtest/gtest.h>

#include "app/plugins/input/keyboard_monitor.hpp"
#include "tests/support/desktop_rig.hpp"

namespace quorix_app::plugins::input::keyboard_monitor {
namespace {

using namespace std::chrono_literals;
using K = KeyEvent::Kind;

platform::KeyEvent key(std::string keysym, std::string text = {}) {
  platform::KeyEvent e;
  e.down = true;
  e.keysym = std::move(keysym);
  e.text = std::move(text);
  return e;
}

TEST(KeyboardMonitorClasses, KeyDownsAreClassedAsTheEditMonitorNeeds) {
  struct Case {
    std::string label;
    platform::KeyEvent event;
    KeyEvent want;
  };
  auto with = [](platform::KeyEvent e, bool super, bool control, bool shift) {
    e.super = super;
    e.control = control;
    e.shift = shift;
    return e;
  };
  const std::vector<Case> cases{
      {"Shift+Super+Z is undo", with(key("z", "Z"), true, false, true), KeyEvent::of(K::Undo)},
      {"Control+Z is undo", with(key("z", "z"), false, true, false), KeyEvent::of(K::Undo)},
      {"Super+A selects all", with(key("a", "a"), true, false, false), KeyEvent::of(K::SelectAll)},
      {"Super+Return is another key", with(key("Return"), true, false, false), KeyEvent::of(K::Other)},
      {"Return", key("Return"), KeyEvent::of(K::Enter)},
      {"keypad Enter", key("KP_Enter"), KeyEvent::of(K::Enter)},
      {"BackSpace", key("BackSpace"), KeyEvent::of(K::Backspace)},
      {"a tab types only a control character", key("Tab", "\t"), KeyEvent::of(K::Other)},
      {"a key that types nothing", key("F5"), KeyEvent::of(K::Other)},
      {"typed text", key("e", "é"), KeyEvent{K::Text, "é"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(classify(c.event), c.want);
  }
}

TEST(KeyboardMonitorClasses, WithoutAKeySourceTheChannelIsClosedAtOnce) {
  quorix_test::ScopedEnv no_display("DISPLAY", "");
  auto monitor = start_keyboard_monitor();
  auto next = monitor->receiver().blocking_recv_for(5s);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), quorix_core::runtime::RecvError::Closed);
}

TEST(KeyboardMonitorRig, PostedKeysArriveClassed) {
  quorix_test::DesktopRig rig(quorix_test::DesktopRig::Options::window());
  auto keyboard = platform::default_keyboard();
  auto monitor = start_keyboard_monitor(keyboard);
  ASSERT_TRUE(keyboard->post_chord({"Shift_L", "Super_L", "z"}));
  ASSERT_TRUE(keyboard->post_chord({"b"}));
  ASSERT_TRUE(keyboard->post_chord({"b"}));
  ASSERT_TRUE(keyboard->post_chord({"Return"}));
  std::vector<KeyEvent> seen;
  while (seen.size() < 6) {
    auto next = monitor->receiver().blocking_recv_for(10s);
    ASSERT_TRUE(next) << "after " << seen.size() << " events";
    seen.push_back(*next);
  }
  // The two modifiers' own key-downs type nothing.
  EXPECT_EQ(seen,
            (std::vector<KeyEvent>{KeyEvent::of(K::Other), KeyEvent::of(K::Other), KeyEvent::of(K::Undo),
                                   KeyEvent{K::Text, "b"}, KeyEvent{K::Text, "b"}, KeyEvent::of(K::Enter)}));
}

}  // namespace
}  // namespace quorix_app::plugins::input::keyboard_monitor
