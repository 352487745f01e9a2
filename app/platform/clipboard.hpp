#pragma once
// The desktop clipboard, as UTF-8 text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace quorix_app::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text, whoever holds it; an empty clipboard gives an error.
  virtual std::expected<std::string, std::string> read_text() = 0;
  // Makes this process the clipboard's owner with `text`; it stays available to other programs
  // until another owner takes over or this object goes.
  virtual std::expected<void, std::string> write_text(const std::string& text) = 0;
  // How often other programs have fetched the text of the last write_text so far.
  virtual std::uint64_t fetch_count() = 0;
  // Waits until fetch_count() is past `seen`; false when no fetch came within `limit`.
  virtual bool wait_fetched(std::uint64_t seen, std::chrono::milliseconds limit) = 0;
};

// The X11 CLIPBOARD selection where DISPLAY is set; otherwise every call answers
// kDesktopNotAvailable (keys.hpp).
std::shared_ptr<Clipboard> default_clipboard();

}  // namespace quorix_app::platform
