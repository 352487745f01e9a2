#pragma once
// Monitors and the pointer, as window placement needs them.
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quorix_app::platform {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;  // physical pixels
};

struct Monitor {
  Rect frame;      // the whole monitor
  Rect work_area;  // the part not covered by panels and docks
  double scale = 1.0;
};

struct Point {
  double x = 0, y = 0;  // physical pixels
};

class DisplayProvider {
 public:
  virtual ~DisplayProvider() = default;
  virtual std::expected<std::vector<Monitor>, std::string> monitors() = 0;
  virtual std::expected<Point, std::string> cursor_position() = 0;
};

// One virtual 1920x1080 monitor at scale 1 with the pointer in its middle: what placement sees
// on a machine without a display.
class VirtualDisplay final : public DisplayProvider {
 public:
  std::expected<std::vector<Monitor>, std::string> monitors() override;
  std::expected<Point, std::string> cursor_position() override;
};

// The X server's monitors and pointer where DISPLAY names one that answers; else the virtual
// monitor.
std::unique_ptr<DisplayProvider> default_display_provider();

}  // namespace quorix_app::platform
