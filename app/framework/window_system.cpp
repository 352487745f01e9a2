#include "app/framework/window_system.hpp"

#include <wayland-client.h>

#include <cstring>

namespace quorix_app::gtk_host {

WindowSystem choose_window_system(const WindowEnvironment& environment) {
  if (!environment.wayland_display)
    return environment.x_display ? WindowSystem::X11 : WindowSystem::NoDisplay;
  if (environment.layer_shell) return WindowSystem::LayerShell;
  // The X server beside the compositor keeps windows above others and off the focus; a plain
  // Wayland window can do neither, so it is the last choice.
  return environment.x_display ? WindowSystem::XWayland : WindowSystem::WaylandToplevels;
}

bool compositor_offers_layer_shell() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return false;
  bool offered = false;
  static const wl_registry_listener listener{
      .global =
          [](void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
            if (std::strcmp(interface, "zwlr_layer_shell_v1") == 0) *static_cast<bool*>(data) = true;
          },
      .global_remove = [](void*, wl_registry*, uint32_t) {},
  };
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, &offered);
  // One round trip: the compositor has announced every global by its answer.
  if (wl_display_roundtrip(display) < 0) offered = false;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return offered;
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
