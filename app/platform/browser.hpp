#pragma once
// Opening a page in the user's default browser. One implementation per platform; tests use a
// double that records the addresses instead.
#include <expected>
#include <memory>
#include <string>

namespace quorix_app::platform {

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // Asks the desktop to open `url` (http or https only). Error: the system's text.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

// The platform's opener (xdg-open on Linux, started with an argument vector, never a shell).
std::shared_ptr<BrowserOpener> system_browser();

}  // namespace quorix_app::platform
