// The desktop's applications, screen images and monitors in a Wayland session. The compositor
// tells no client which window is in front, so the accessibility bus does: its active frame names
// the application. No client may bring another forward or read another's image there.
#include <wayland-client.h>

#include <algorithm>

#include "app/platform/accessibility.hpp"
#include "app/platform/linux/wayland/connection.hpp"
#include "app/platform/linux/wayland/wayland.hpp"

namespace quorix_app::platform::wayland {
namespace {

class AccessibleWorkspace final : public Workspace {
 public:
  std::expected<std::optional<AppInfo>, std::string> frontmost_app() override {
    auto active = accessibility_->active_window();
    if (!active) return std::unexpected(active.error());
    if (!*active) return std::optional<AppInfo>{};
    AppInfo app;
    app.name = (*active)->app_name;
    app.pid = (*active)->pid;
    // A Wayland application's id is its program name, the name it has on the bus.
    app.app_id = (*active)->app_name;
    app.window_title = (*active)->title;
    return app;
  }

  std::expected<void, std::string> activate(int pid, const std::string& app_id) override {
    // Already in front is what the caller wants; anything else only the user can do.
    auto front = frontmost_app();
    if (front && *front &&
        ((pid != 0 && (*front)->pid == pid) || (!app_id.empty() && (*front)->app_id == app_id)))
      return {};
    return std::unexpected(
        std::string("bringing another application forward is not possible in a Wayland session"));
  }

 private:
  std::shared_ptr<Accessibility> accessibility_ = default_accessibility();
};

class NoScreenCapture final : public ScreenCapture {
 public:
  bool available() const override { return false; }
  std::expected<Image, std::string> window_image(unsigned long) override {
    return std::unexpected(std::string(kScreenCaptureUnavailable));
  }
  std::expected<Image, std::string> screen_image(const Rect&) override {
    return std::unexpected(std::string(kScreenCaptureUnavailable));
  }
};

class OutputDisplays final : public DisplayProvider {
 public:
  std::expected<std::vector<Monitor>, std::string> monitors() override {
    auto connection = Connection::open();
    if (!connection) return std::unexpected(connection.error());
    auto outputs = (*connection)->outputs();
    if (!outputs) return std::unexpected(outputs.error());
    std::vector<Monitor> monitors;
    for (const auto& output : *outputs) {
      if (output.width <= 0 || output.height <= 0) continue;
      Monitor m;
      m.frame = Rect{double(output.x), double(output.y), double(output.width), double(output.height)};
      // Panels are layer surfaces the compositor keeps to itself: the whole output is offered.
      m.work_area = m.frame;
      m.scale = output.scale > 0 ? output.scale : 1;
      monitors.push_back(m);
    }
    // The compositor lists its outputs in no particular order: top to bottom, left to right.
    std::stable_sort(monitors.begin(), monitors.end(), [](const Monitor& a, const Monitor& b) {
      return std::pair(a.frame.y, a.frame.x) < std::pair(b.frame.y, b.frame.x);
    });
    return monitors;
  }

  // No Wayland client can read where the pointer is: the middle of the first monitor stands in,
  // so that placement lands on a monitor.
  std::expected<Point, std::string> cursor_position() override {
    auto list = monitors();
    if (!list) return std::unexpected(list.error());
    if (list->empty()) return std::unexpected(std::string("the compositor reports no monitor"));
    const Rect& f = list->front().frame;
    return Point{f.x + f.width / 2, f.y + f.height / 2};
  }
};

}  // namespace

std::shared_ptr<Workspace> make_workspace() { return std::make_shared<AccessibleWorkspace>(); }
std::shared_ptr<ScreenCapture> make_screen_capture() { return std::make_shared<NoScreenCapture>(); }
std::unique_ptr<DisplayProvider> make_display_provider() { return std::make_unique<OutputDisplays>(); }

}  // namespace quorix_app::platform::wayland
