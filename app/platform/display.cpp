#include "app/platform/display.hpp"

namespace quorix_app::platform {

std::expected<std::vector<Monitor>, std::string> VirtualDisplay::monitors() {
  Rect full{0, 0, 1920, 1080};
  return std::vector<Monitor>{Monitor{full, full, 1.0}};
}

std::expected<Point, std::string> VirtualDisplay::cursor_position() { return Point{960, 540}; }

// No X11 client library is linked, so every machine gets the virtual monitor for now.
std::unique_ptr<DisplayProvider> default_display_provider() { return std::make_unique<VirtualDisplay>(); }

}  // namespace quorix_app::platform
