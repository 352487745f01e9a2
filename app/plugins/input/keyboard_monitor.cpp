#include "app/plugins/input/keyboard_monitor.hpp"

#include "core/runtime/logging.hpp"
#include "core/text/utf8.hpp"

namespace quorix_app::plugins::input::keyboard_monitor {
namespace {

namespace log = quorix_core::runtime::log;
constexpr std::string_view kKeyboardMonitorLog = "quorix_app::plugins::input::keyboard_monitor";

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

}  // namespace

KeyEvent classify(const platform::KeyEvent& event) {
  using K = KeyEvent::Kind;
  if (event.super || event.control) {
    if (event.keysym == "a") return KeyEvent::of(K::SelectAll);
    if (event.keysym == "z") return KeyEvent::of(K::Undo);
    return KeyEvent::of(K::Other);
  }
  if (event.keysym == "Return" || event.keysym == "KP_Enter") return KeyEvent::of(K::Enter);
  if (event.keysym == "BackSpace") return KeyEvent::of(K::Backspace);
  if (event.text.empty()) return KeyEvent::of(K::Other);
  for (char32_t c : quorix_core::text::code_points(event.text))
    if (!is_control(c)) return KeyEvent{K::Text, quorix_core::text::from_utf8_lossy(event.text)};
  return KeyEvent::of(K::Other);
}

std::unique_ptr<KeyboardMonitor> start_keyboard_monitor(const std::shared_ptr<platform::Keyboard>& keyboard) {
  auto [tx, rx] = quorix_core::runtime::mpsc::unbounded_channel<KeyEvent>();
  auto sender = std::make_shared<quorix_core::runtime::mpsc::Sender<KeyEvent>>(std::move(tx));
  auto listener = keyboard->listen([sender](const platform::KeyEvent& event) {
    if (event.kind != platform::KeyEvent::Kind::Key || !event.down) return;
    (void)sender->try_send(classify(event));
  });
  if (!listener) {
    log::warn(kKeyboardMonitorLog, "[KeyboardMonitor] CGEventTapCreate failed (accessibility permission?)");
    return std::make_unique<KeyboardMonitor>(std::move(rx), nullptr);
  }
  return std::make_unique<KeyboardMonitor>(std::move(rx), std::move(*listener));
}

}  // namespace quorix_app::plugins::input::keyboard_monitor
