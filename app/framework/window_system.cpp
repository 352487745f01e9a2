#include "app/framework/window_system.hpp"

namespace quorix_app::gtk_host {

WindowSystem choose_window_system(const WindowEnvironment& environment) {
  if (!environment.wayland_display)
    return environment.x_display ? WindowSystem::X11 : WindowSystem::NoDisplay;
  if (environment.layer_shell) return WindowSystem::LayerShell;
  // The X server beside the compositor keeps windows above others and off the focus; a plain
  // Wayland window can do neither, so it is the last choice.
  return environment.x_display ? WindowSystem::XWayland : WindowSystem::WaylandToplevels;
}

std::string_view gdk_backend_of(WindowSystem system) {
  switch (system) {
    case WindowSystem::X11:
    case WindowSystem::XWayland:
      return "x11";
    case WindowSystem::LayerShell:
    case WindowSystem::WaylandToplevels:
      return "wayland";
    case WindowSystem::NoDisplay:
      break;
  }
  return {};
}

std::string_view window_system_line(WindowSystem system) {
  switch (system) {
    case WindowSystem::X11:
      return "windows: X11";
    case WindowSystem::LayerShell:
      return "windows: layer shell";
    case WindowSystem::XWayland:
      return "windows: XWayland";
    case WindowSystem::WaylandToplevels:
      return "windows: plain Wayland windows (the compositor offers no layer shell and there is no "
             "XWayland): the floating windows may be placed elsewhere and take the focus";
    case WindowSystem::NoDisplay:
      break;
  }
  return "windows: none (no display)";
}

}  // namespace quorix_app::gtk_host
