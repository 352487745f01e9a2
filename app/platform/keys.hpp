#pragma once
// Keys and mouse buttons system-wide: a listen-only source of every change, shortcuts taken
// away from the focused window, and synthetic key presses.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorix_app::platform {

// What desktop calls answer without an X11 display (a prefix: the reason may follow).
inline constexpr std::string_view kDesktopNotAvailable = "X11 display not available";

// The key that stands for "fn", which PC keyboards do not report: an X keysym name from the
// setting QUORIX_FN_KEY, by default "Menu" (the context-menu key most PC keyboards have).
std::string fn_standin_keysym();

struct KeyEvent {
  enum class Kind { Key, Button };
  Kind kind = Kind::Key;
  bool down = false;
  unsigned code = 0;   // X key code, or the mouse button number
  std::string keysym;  // the key's unshifted keysym name ("a", "Return", "Menu"); empty for buttons
  std::string name;    // its name in the shared key table ("left_option", "fn", "mouse_back"), or empty
  std::string text;    // what the key types with the shift state of the moment (UTF-8), or empty
  // Modifier families held when the event happened, the event's own key not counted.
  bool shift = false, control = false, alt = false, super = false;
};

// Called on the listener's own thread; must not wait.
using KeyCallback = std::function<void(const KeyEvent&)>;

// Running until destroyed.
class KeyListener {
 public:
  virtual ~KeyListener() = default;
};

// A held passive grab: while it lives the combination's key events go to no window.
class ShortcutGrab {
 public:
  virtual ~ShortcutGrab() = default;
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Every key and mouse-button change, whichever window has the focus; never swallows.
  virtual std::expected<std::unique_ptr<KeyListener>, std::string> listen(KeyCallback callback) = 0;
  // Takes the combination of table key names (["left_control", "space"]) away from the focused
  // window, whatever other modifiers are held with it; the listener still sees its events.
  // Another program's grab of the combination itself gives an error; where another program
  // holds it only with further modifiers, those stay the other program's.
  virtual std::expected<std::unique_ptr<ShortcutGrab>, std::string> grab(
      const std::vector<std::string>& keys) = 0;
  // Presses the keys (X keysym names: "Control_L", "v") in order and releases them in reverse.
  virtual std::expected<void, std::string> post_chord(const std::vector<std::string>& keysyms) = 0;
  // Makes ready what posting needs (a connection, a keymap) ahead of the first chord, which then
  // does not wait for it. Nothing is asked of the user; a failure is left for post_chord to say.
  virtual void prepare_to_post() {}
  // While the user holds a grabbed shortcut key, the whole keyboard belongs to this process and
  // synthetic keys would come back here instead of reaching the focused window. This ends such
  // a grab at once (the key's release then goes to the focused window; the shortcut's next press
  // is swallowed as before). True when one of this process's shortcuts held the keyboard.
  virtual bool release_active_grab() = 0;
};

// The paste and undo chords the insertion and the edit monitor post.
inline const std::vector<std::string> kPasteChord{"Control_L", "v"};
inline const std::vector<std::string> kUndoChord{"Control_L", "z"};

// X11 where DISPLAY is set; otherwise (and under Wayland without X11) every call answers
// kDesktopNotAvailable.
std::shared_ptr<Keyboard> default_keyboard();

}  // namespace quorix_app::platform
