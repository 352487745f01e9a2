#pragma once
// A listen-only observer of key presses for the edit monitor: each key-down system-wide,
// classified so a watch can tell typing, deleting, Enter, select-all and undo apart. It never
// swallows anything and is independent of the shortcut key observer. One monitor per watch;
// the key source stops when the monitor (its receiving end) goes.
#include <memory>
#include <optional>
#include <string>

#include "app/platform/keys.hpp"
#include "core/runtime/channel.hpp"

namespace quorix_app::plugins::input::keyboard_monitor {

struct KeyEvent {
  enum class Kind { Backspace, Enter, SelectAll, Undo, Other, Text };
  Kind kind = Kind::Other;
  std::string text;  // Text only: what the key typed

  static KeyEvent of(Kind kind) { return KeyEvent{kind, {}}; }
  bool operator==(const KeyEvent&) const = default;
};

// The class of one key-down. The command family is Super, and Control as well, since on this
// desktop select-all and undo are typed with Control.
KeyEvent classify(const platform::KeyEvent& event);

// The receiving end of one monitor. Its channel is closed when the key source could not start.
class KeyboardMonitor {
 public:
  KeyboardMonitor(quorix_core::runtime::mpsc::Receiver<KeyEvent> receiver,
                  std::unique_ptr<platform::KeyListener> listener)
      : receiver_(std::move(receiver)), listener_(std::move(listener)) {}
  quorix_core::runtime::mpsc::Receiver<KeyEvent>& receiver() { return receiver_; }
  std::optional<KeyEvent> try_recv() { return receiver_.try_recv(); }

 private:
  quorix_core::runtime::mpsc::Receiver<KeyEvent> receiver_;
  std::unique_ptr<platform::KeyListener> listener_;  // last: stops before the channel goes
};

std::unique_ptr<KeyboardMonitor> start_keyboard_monitor(
    const std::shared_ptr<platform::Keyboard>& keyboard = platform::default_keyboard());

}  // namespace quorix_app::plugins::input::keyboard_monitor
