#pragma once
// The applications on the desktop: which one is in front, and bringing one forward.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorix_app::platform {

struct AppInfo {
  std::string name;          // the application's class name as its window carries it
  int pid = 0;               // 0 when the window does not say
  std::string app_id;        // stands for a bundle identifier: the window's WM_CLASS class
  unsigned long window = 0;  // its top-level window
  std::string window_title;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // The application owning the focused top-level window; none when nothing has the focus.
  virtual std::expected<std::optional<AppInfo>, std::string> frontmost_app() = 0;
  // Brings the window of the process `pid` forward, else the first window whose WM_CLASS class is
  // `app_id`; the window manager decides in the end (the caller checks frontmost_app()).
  virtual std::expected<void, std::string> activate(int pid, const std::string& app_id) = 0;
  // Calls `changed`, on a thread of the watch's own, each time the focus may have gone to another
  // window, for as long as the returned handle is held. None where the desktop does not tell:
  // the caller then asks frontmost_app() from time to time instead.
  virtual std::shared_ptr<void> watch_focus(std::function<void()> changed) {
    (void)changed;
    return nullptr;
  }
};

// X11 where DISPLAY is set; otherwise every call answers kDesktopNotAvailable (keys.hpp).
std::shared_ptr<Workspace> default_workspace();

}  // namespace quorix_app::platform
