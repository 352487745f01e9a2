#include "app/plugins/system/clipboard.hpp"

namespace quorix_app::plugins::system {

// Never destroyed: at exit the X server may be gone already, and closing a connection to a
// dead server can wait for ever inside Xlib.
std::shared_ptr<platform::Clipboard> process_clipboard() {
  static const auto* clipboard = new std::shared_ptr<platform::Clipboard>(platform::default_clipboard());
  return *clipboard;
}

std::expected<void, std::string> set_clipboard(const std::string& text) {
  return process_clipboard()->write_text(text);
}

}  // namespace quorix_app::plugins::system
