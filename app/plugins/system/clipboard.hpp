#pragma once
// Putting a text on the desktop clipboard, for the front-end and for insertion by paste.
#include <expected>
#include <memory>
#include <string>

#include "app/platform/clipboard.hpp"

namespace quorix_app::plugins::system {

// The clipboard this process writes through. It lives as long as the process: on X11 what we
// put on the clipboard is served by us, and would vanish with the object that owns it.
std::shared_ptr<platform::Clipboard> process_clipboard();

// Puts `text` on the clipboard; the error is the clipboard's own text.
std::expected<void, std::string> set_clipboard(const std::string& text);

}  // namespace quorix_app::plugins::system
