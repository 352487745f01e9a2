// Keys, shortcuts, clipboard, the frontmost application and monitors on a private X server
// with the rig's GTK window as the focused field.
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/platform/clipboard.hpp"
#include "app/platform/display.hpp"
#include "app/platform/keys.hpp"
#include "app/platform/screen.hpp"
#include "app/platform/session.hpp"
#include "app/platform/workspace.hpp"
#include "app/plugins/system/accessibility.hpp"
#include "app/plugins/system/screen_ocr.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/desktop_rig.hpp"

namespace quorix_app::platform {
namespace {

using namespace std::chrono_literals;
using quorix_test::DesktopRig;

// What a listener heard, as "name+" / "name-" for table keys and "keysym+" otherwise.
class Heard {
 public:
  KeyCallback callback() {
    return [this](const KeyEvent& e) {
      std::lock_guard lock(mutex_);
      std::string label = !e.name.empty()    ? e.name
                          : e.keysym.empty() ? "button" + std::to_string(e.code)
                                             : e.keysym;
      events_.push_back(e);
      labels_.push_back(label + (e.down ? "+" : "-"));
      cv_.notify_all();
    };
  }
  // Waits until `label` has been heard; returns everything heard so far.
  std::vector<std::string> wait_for(const std::string& label, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit,
                 [&] { return std::find(labels_.begin(), labels_.end(), label) != labels_.end(); });
    return labels_;
  }
  std::optional<KeyEvent> first(const std::string& keysym, bool down) {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_)
      if (e.keysym == keysym && e.down == down) return e;
    return std::nullopt;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    labels_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<KeyEvent> events_;
  std::vector<std::string> labels_;
};

// The clipboard's text once another client that just started has taken the selection over with
// `theirs` (it takes it shortly after it starts; until then the old text is ours), or the last
// read after 2 s.
std::expected<std::string, std::string> read_once_taken_over(Clipboard& clipboard,
                                                             const std::string& theirs) {
  std::expected<std::string, std::string> read = std::unexpected(std::string("not read"));
  (void)quorix_test::poll_until(
      [&] {
        read = clipboard.read_text();
        return read && *read == theirs;
      },
      2s, 20ms);
  return read;
}

// One rig per test suite, of the kind `Suite::rig_options()` names, with an empty, focused entry
// before each test.
template <typename Suite>
class RigDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = std::make_unique<DesktopRig>(Suite::rig_options()); }
  static void TearDownTestSuite() { rig_.reset(); }
  void SetUp() override {
    rig_->focus_field_window();
    rig_->field_command({{"entry", ""}, {"focus", "entry"}});
  }
  bool entry_becomes(const std::string& text) {
    auto got =
        rig_->wait_field_text([&](const std::string& entry, const std::string&) { return entry == text; });
    return got && got->first == text;
  }
  static inline std::unique_ptr<DesktopRig> rig_;
};

class DesktopTest : public RigDesktop<DesktopTest> {
 public:
  static DesktopRig::Options rig_options() { return DesktopRig::Options::window(); }

 protected:
  std::shared_ptr<Keyboard> keyboard_ = default_keyboard();
};

TEST_F(DesktopTest, PostedChordArrivesAtTheRawListenerWithTheTableNames) {
  Heard heard;
  auto listener = keyboard_->listen(heard.callback());
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_TRUE(
      keyboard_->post_chord({"Control_L", "Alt_L", "Super_R", "Shift_R", "space", fn_standin_keysym()}));
  auto labels = heard.wait_for("left_control-");
  std::vector<std::string> want{
      "left_control+", "left_option+", "right_command+", "right_shift+",   "space+",       "fn+",
      "fn-",           "space-",       "right_shift-",   "right_command-", "left_option-", "left_control-"};
  EXPECT_EQ(labels, want);
  auto space = heard.first("space", true);
  ASSERT_TRUE(space);
  EXPECT_TRUE(space->control && space->alt && space->super && space->shift);

  // Typed characters carry their text with the shift state of the moment; mouse buttons 8 and 9
  // are the back and forward buttons.
  heard.clear();
  ASSERT_TRUE(keyboard_->post_chord({"Shift_L", "a"}));
  heard.wait_for("left_shift-");  // the chord's last event: nothing of it arrives after the clear below
  auto shifted = heard.first("a", true);
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->text, "A");
  heard.clear();
  for (const char* button : {"8", "9"})
    ASSERT_EQ(quorix_test::run_program({"xdotool", "click", button}, rig_->client_env()).status, 0);
  auto buttons = heard.wait_for("mouse_forward-");
  EXPECT_EQ(buttons,
            (std::vector<std::string>{"mouse_back+", "mouse_back-", "mouse_forward+", "mouse_forward-"}));

  auto unknown = keyboard_->post_chord({"NoSuchKeyName"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown key: NoSuchKeyName");
}

// The paste keys go out while the user may still hold a modifier of the shortcut that ended the
// dictation (the Shift of the translation's): the chord arrives alone, not with that modifier.
TEST_F(DesktopTest, PostedChordArrivesWithoutAModifierTheUserStillHolds) {
  const auto env = rig_->client_env();
  for (const char* held : {"Shift_L", "Alt_L"}) {
    SCOPED_TRACE(held);
    rig_->field_command({{"entry", ""}});
    ASSERT_EQ(quorix_test::run_program({"xdotool", "keydown", held}, env).status, 0);
    ASSERT_TRUE(keyboard_->post_chord({"a"}));
    EXPECT_TRUE(entry_becomes("a"));
    ASSERT_EQ(quorix_test::run_program({"xdotool", "keyup", held}, env).status, 0);
  }
}

TEST_F(DesktopTest, GrabbedCombinationDoesNotReachTheWindowWhileTheListenerSeesIt) {
  // Without a grab, shift+space types a space into the entry.
  ASSERT_TRUE(keyboard_->post_chord({"Shift_L", "space"}));
  ASSERT_TRUE(keyboard_->post_chord({"a"}));
  ASSERT_TRUE(entry_becomes(" a"));

  rig_->field_command({{"entry", ""}});
  Heard heard;
  auto listener = keyboard_->listen(heard.callback());
  ASSERT_TRUE(listener) << listener.error();
  auto grab = keyboard_->grab({"left_shift", "space"});
  ASSERT_TRUE(grab) << grab.error();
  ASSERT_TRUE(keyboard_->post_chord({"Shift_L", "space"}));
  ASSERT_TRUE(keyboard_->post_chord({"a"}));
  // The "a" arrives after the grabbed space would have: an entry of "a" shows the space was kept away.
  EXPECT_TRUE(entry_becomes("a"));
  auto labels = heard.wait_for("a-");
  EXPECT_NE(std::find(labels.begin(), labels.end(), "space+"), labels.end());

  // A second client cannot take the same combination; the X error does not end this process.
  auto other = default_keyboard()->grab({"left_shift", "space"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "shortcut already taken by another program");
  auto bad = keyboard_->grab({"left_control", "hyper"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown key name: hyper");

  // Another program that holds the key with more modifiers keeps those; the combination itself
  // is still ours to take.
  grab->reset();
  auto wider = default_keyboard()->grab({"left_control", "left_shift", "space"});
  ASSERT_TRUE(wider) << wider.error();
  grab = keyboard_->grab({"left_shift", "space"});
  ASSERT_TRUE(grab) << grab.error();
  rig_->field_command({{"entry", ""}});
  ASSERT_TRUE(keyboard_->post_chord({"Shift_L", "space"}));
  ASSERT_TRUE(keyboard_->post_chord({"c"}));
  EXPECT_TRUE(entry_becomes("c"));
  wider->reset();

  // Released with the grab object: the combination types again.
  grab->reset();
  rig_->field_command({{"entry", ""}});
  ASSERT_TRUE(keyboard_->post_chord({"Shift_L", "space"}));
  ASSERT_TRUE(keyboard_->post_chord({"b"}));
  EXPECT_TRUE(entry_becomes(" b"));
}

TEST_F(DesktopTest, PasteChordPastesTheClipboardIntoTheFocusedEntry) {
  auto clipboard = default_clipboard();
  ASSERT_TRUE(clipboard->write_text("粘贴 café"));
  ASSERT_TRUE(keyboard_->post_chord(kPasteChord));
  EXPECT_TRUE(entry_becomes("粘贴 café"));
}

TEST_F(DesktopTest, ClipboardRoundTripsWithAnotherXClient) {
  auto clipboard = default_clipboard();
  const std::string text = "粘贴 café";
  ASSERT_TRUE(clipboard->write_text(text));
  auto out = quorix_test::run_program({"xclip", "-selection", "clipboard", "-o"}, rig_->client_env());
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, text);
  auto targets = quorix_test::run_program({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"},
                                          rig_->client_env());
  EXPECT_EQ(targets.out, "TARGETS\nUTF8_STRING\nSTRING\n");
  auto latin1 = quorix_test::run_program({"xclip", "-selection", "clipboard", "-o", "-t", "STRING"},
                                         rig_->client_env());
  EXPECT_EQ(latin1.out, "?? caf\xe9");
  auto own = clipboard->read_text();
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, text);

  // Another client takes the clipboard over; reading asks it.
  auto file = rig_->dir() / "clip.txt";
  const std::string theirs = "从 xclip 来 über";
  { std::ofstream(file) << theirs; }
  quorix_test::RigProcess::Options options;
  options.env = rig_->client_env();
  quorix_test::RigProcess xclip(
      {"xclip", "-quiet", "-loops", "1", "-selection", "clipboard", "-i", file.string()}, options);
  auto read = read_once_taken_over(*clipboard, theirs);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, theirs);
  EXPECT_EQ(xclip.wait(5s), 0);
}

TEST_F(DesktopTest, FrontmostApplicationIsTheGtkWindowsAndActivationFindsIt) {
  auto workspace = default_workspace();
  auto front = workspace->frontmost_app();
  ASSERT_TRUE(front) << front.error();
  ASSERT_TRUE(*front);
  EXPECT_EQ((*front)->pid, rig_->field_pid());
  EXPECT_EQ((*front)->window, rig_->field_window());
  EXPECT_EQ((*front)->app_id, "Quorix-rig-field");
  EXPECT_EQ((*front)->window_title, "Quorix rig field");

  // With the focus on the root nothing is in front; activation by process brings the window back.
  rig_->focus_root();
  auto nothing = workspace->frontmost_app();
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_FALSE(*nothing);
  ASSERT_TRUE(workspace->activate(rig_->field_pid(), ""));
  auto again = workspace->frontmost_app();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->pid, rig_->field_pid());
  ASSERT_TRUE(workspace->activate(0, "Quorix-rig-field"));
  auto missing = workspace->activate(0, "NoSuchApp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no window of that application");
}

// Without a window manager the focus moves between top levels (and to the root); the watch hears
// each move, including to a window made after it started, and nothing once its handle is gone.
TEST_F(DesktopTest, FocusWatchHearsEveryMoveOfTheFocusUntilItsHandleGoes) {
  std::mutex mutex;
  std::condition_variable moved;
  int moves = 0;
  auto heard_more_than = [&](int seen) {
    std::unique_lock lock(mutex);
    return moved.wait_for(lock, 10s, [&] { return moves > seen; });
  };
  auto count = [&] {
    std::lock_guard lock(mutex);
    return moves;
  };
  auto watch = default_workspace()->watch_focus([&] {
    std::lock_guard lock(mutex);
    ++moves;
    moved.notify_all();
  });
  ASSERT_TRUE(watch);
  int seen = count();
  rig_->focus_root();
  EXPECT_TRUE(heard_more_than(seen)) << "focus to the root";
  seen = count();
  rig_->focus_field_window();
  EXPECT_TRUE(heard_more_than(seen)) << "focus to a top level";

  quorix_test::RigProcess::Options options;
  options.env = rig_->client_env();
  quorix_test::RigProcess later({"xmessage", "-name", "later", "-timeout", "30", "later"}, options);
  auto found =
      quorix_test::run_program({"xdotool", "search", "--sync", "--name", "^later$"}, options.env, 10s);
  ASSERT_EQ(found.status, 0);
  const std::string later_window = found.out.substr(0, found.out.find('\n'));
  ASSERT_FALSE(later_window.empty());
  seen = count();
  ASSERT_EQ(
      quorix_test::run_program({"xdotool", "windowfocus", "--sync", later_window}, rig_->client_env(), 10s)
          .status,
      0);
  EXPECT_TRUE(heard_more_than(seen)) << "focus to a window made after the watch started";

  watch.reset();
  seen = count();
  rig_->focus_field_window();
  rig_->focus_root();
  rig_->focus_field_window();
  EXPECT_EQ(count(), seen);
}

TEST_F(DesktopTest, MonitorsAndPointerComeFromTheXServer) {
  auto display = default_display_provider();
  auto monitors = display->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ(monitors->front().frame.width, 1920);
  EXPECT_EQ(monitors->front().frame.height, 1080);
  EXPECT_EQ(dynamic_cast<VirtualDisplay*>(display.get()), nullptr);
  ASSERT_EQ(
      quorix_test::run_program({"xdotool", "mousemove", "--sync", "123", "456"}, rig_->client_env()).status,
      0);
  auto pointer = display->cursor_position();
  ASSERT_TRUE(pointer) << pointer.error();
  EXPECT_EQ(pointer->x, 123);
  EXPECT_EQ(pointer->y, 456);
}

// The same services in a Wayland session: headless sway with XWayland, the GTK window on Wayland.
// Everything comes from the default factories, which must have chosen the Wayland ones.
class WaylandDesktopTest : public RigDesktop<WaylandDesktopTest> {
 public:
  static DesktopRig::Options rig_options() {
    return DesktopRig::Options::wayland_window(/*with_xwayland=*/true);
  }
};

TEST_F(WaylandDesktopTest, SessionIsWaylandWithTheCompositorsAbilities) {
  EXPECT_EQ(rig_->sway_focused_pid(), rig_->field_pid());
  auto session = probe_session();
  EXPECT_EQ(session.kind, SessionKind::Wayland);
  EXPECT_EQ(session.display, rig_->wayland_display());
  EXPECT_TRUE(session.abilities.virtual_keyboard);
  EXPECT_TRUE(session.abilities.data_control);
  EXPECT_TRUE(session.abilities.layer_shell);
  EXPECT_TRUE(session.abilities.activation);
  EXPECT_TRUE(session.abilities.xwayland);
  EXPECT_FALSE(session.abilities.key_listen);
  EXPECT_FALSE(session.abilities.key_grab);
  EXPECT_FALSE(session.abilities.window_capture);
  EXPECT_NE(session.describe().find("virtual keyboard, data control, layer shell"), std::string::npos)
      << session.describe();
}

TEST_F(WaylandDesktopTest, PostedKeysTypeIntoTheWaylandFieldFromTheFirstKeyOn) {
  // A fresh keyboard: its keymap must be in place before its first key, or that key is lost.
  auto keyboard = default_keyboard();
  ASSERT_TRUE(keyboard->post_chord({"q"}));
  ASSERT_TRUE(keyboard->post_chord({"Shift_L", "x"}));
  ASSERT_TRUE(keyboard->post_chord({"space"}));
  ASSERT_TRUE(keyboard->post_chord({"7"}));
  EXPECT_TRUE(entry_becomes("qX 7"));

  // The modifiers went up with their keys: the next key types plainly.
  ASSERT_TRUE(keyboard->post_chord({"z"}));
  EXPECT_TRUE(entry_becomes("qX 7z"));

  auto unknown = keyboard->post_chord({"NoSuchKeyName"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown key: NoSuchKeyName");
  // No client sees global keys on Wayland: listening and grabbing say so instead of hearing nothing.
  auto listener = keyboard->listen([](const KeyEvent&) {});
  ASSERT_FALSE(listener);
  EXPECT_NE(listener.error().find("Wayland"), std::string::npos) << listener.error();
  auto grab = keyboard->grab({"left_control", "space"});
  ASSERT_FALSE(grab);
  EXPECT_NE(grab.error().find("quorix --shortcut"), std::string::npos) << grab.error();
  EXPECT_FALSE(keyboard->release_active_grab());
}

TEST_F(WaylandDesktopTest, PasteChordPastesTheDataControlClipboardIntoTheWaylandField) {
  auto clipboard = default_clipboard();
  ASSERT_TRUE(clipboard->write_text("粘贴 café"));
  const auto fetched = clipboard->fetch_count();
  ASSERT_TRUE(default_keyboard()->post_chord(kPasteChord));
  EXPECT_TRUE(entry_becomes("粘贴 café"));
  EXPECT_TRUE(clipboard->wait_fetched(fetched, 5s));
}

TEST_F(WaylandDesktopTest, ClipboardRoundTripsWithOtherWaylandClients) {
  auto clipboard = default_clipboard();
  const std::string text = "粘贴 café\nzweite Zeile";
  ASSERT_TRUE(clipboard->write_text(text));
  EXPECT_EQ(clipboard->fetch_count(), 0u);
  auto pasted = quorix_test::run_program({"wl-paste", "--no-newline"}, rig_->client_env());
  EXPECT_EQ(pasted.status, 0);
  EXPECT_EQ(pasted.out, text);
  EXPECT_TRUE(clipboard->wait_fetched(0, 5s));
  EXPECT_EQ(clipboard->fetch_count(), 1u);
  auto own = clipboard->read_text();
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, text);
  EXPECT_EQ(clipboard->fetch_count(), 1u);  // reading its own text is not another client's fetch

  // Another client takes the clipboard over; reading asks it.
  const std::string theirs = "从 wl-copy 来 über";
  quorix_test::RigProcess::Options options;
  options.env = rig_->client_env();
  quorix_test::RigProcess copy({"wl-copy", "--foreground", "--", theirs}, options);
  auto read = read_once_taken_over(*clipboard, theirs);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, theirs);
  // Ours was replaced: no more fetches of it are counted, and writing again takes the clipboard back.
  ASSERT_TRUE(clipboard->write_text("back"));
  EXPECT_EQ(quorix_test::run_program({"wl-paste", "--no-newline"}, rig_->client_env()).out, "back");
}

TEST_F(WaylandDesktopTest, WithoutDataControlTheClipboardIsXWaylandsSelection) {
  // Sway always offers data control; a session that lacks it is this one with the ability taken
  // away, which leads the choice to the X11 selection of the same XWayland. (Sway hands an X11
  // selection on to Wayland clients only while an X11 window has the focus, so only X11 clients
  // read it here; desktops without data control carry it over.)
  auto session = probe_session();
  session.abilities.data_control = false;
  auto clipboard = clipboard_for(session);
  const std::string text = "über XWayland 过来";
  ASSERT_TRUE(clipboard->write_text(text));
  auto x_client = quorix_test::run_program({"xclip", "-selection", "clipboard", "-o"}, rig_->client_env());
  EXPECT_EQ(x_client.out, text);
  EXPECT_TRUE(clipboard->wait_fetched(0, 5s));
  auto own = clipboard->read_text();
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, text);

  session.abilities.xwayland = false;
  auto none = clipboard_for(session)->read_text();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "clipboard unavailable in this session: the compositor offers neither data control nor XWayland");
}

TEST_F(WaylandDesktopTest, FrontmostApplicationComesFromTheAccessibilityBus) {
  auto workspace = default_workspace();
  auto front = workspace->frontmost_app();
  ASSERT_TRUE(front) << front.error();
  ASSERT_TRUE(*front);
  EXPECT_EQ((*front)->pid, rig_->field_pid());
  EXPECT_EQ((*front)->name, rig_->field_prgname());
  EXPECT_EQ((*front)->app_id, rig_->field_prgname());
  EXPECT_EQ((*front)->window_title, "Quorix rig field");
  // The application in front is where focus restoration wants to be; another one cannot be
  // brought forward by a Wayland client, and the caller learns it.
  EXPECT_TRUE(workspace->activate(rig_->field_pid(), ""));
  EXPECT_TRUE(workspace->activate(0, rig_->field_prgname()));
  auto other = workspace->activate(0, "some-other-app");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "bringing another application forward is not possible in a Wayland session");
}

TEST_F(WaylandDesktopTest, PanelItemsComeFromTheAccessibilityBus) {
  rig_->field_command({{"dock", true}});
  std::vector<std::string> titles;
  // A panel shown a moment ago may not have reached the bus yet.
  EXPECT_TRUE(quorix_test::poll_until([&] {
    titles.clear();
    for (const auto& item : plugins::system::capture_dock_items()) titles.push_back(item.title);
    return titles.size() == 4;
  }));
  EXPECT_EQ(titles, (std::vector<std::string>{"Files", "Terminal", "", "Trash"}));
  rig_->field_command({{"dock", false}});
  EXPECT_TRUE(quorix_test::poll_until([] { return plugins::system::capture_dock_items().empty(); }));
}

TEST_F(WaylandDesktopTest, ScreenImagesAreUnavailableAndMonitorsComeFromTheOutputs) {
  auto capture = default_screen_capture();
  auto window = capture->window_image(0);
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error(), "screen capture unavailable in this session");
  auto screen = capture->screen_image(Rect{0, 0, 100, 100});
  ASSERT_FALSE(screen);
  EXPECT_EQ(screen.error(), "screen capture unavailable in this session");
  // The screen text of the frontmost window (and the edit learning's blind path reading it) gets
  // the reason, not an empty text.
  auto text =
      plugins::system::screen_ocr::capture_and_ocr(plugins::system::screen_ocr::default_screen_services());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "screen capture unavailable in this session");

  auto display = default_display_provider();
  EXPECT_EQ(dynamic_cast<VirtualDisplay*>(display.get()), nullptr);
  auto monitors = display->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ(monitors->front().frame.width, 1920);
  EXPECT_EQ(monitors->front().frame.height, 1080);
  EXPECT_EQ(monitors->front().scale, 1);
  auto pointer = display->cursor_position();
  ASSERT_TRUE(pointer) << pointer.error();
  EXPECT_EQ(pointer->x, 960);
  EXPECT_EQ(pointer->y, 540);
}

}  // namespace
}  // namespace quorix_app::platform
