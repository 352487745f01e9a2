#include "app/platform/display.hpp"

namespace quorix_app::platform {

std::expected<std::vector<Monitor>, std::string> VirtualDisplay::monitors() {
  Rect full{0, 0, 1920, 1080};
  return std::vector<Monitor>{Monitor{full, full, 1.0}};
}

std::expected<Point, std::string> VirtualDisplay::cursor_position() { return Point{960, 540}; }

}  // namespace quorix_app::platform
