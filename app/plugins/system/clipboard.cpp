#include "app/plugins/system/clipboard.hpp"

namespace quorix_app::plugins::system {

std::shared_ptr<platform::Clipboard> process_clipboard() {
  static const std::shared_ptr<platform::Clipboard> clipboard = platform::default_clipboard();
  return clipboard;
}

std::expected<void, std::string> set_clipboard(const std::string& text) {
  return process_clipboard()->write_text(text);
}

}  // namespace quorix_app::plugins::system
