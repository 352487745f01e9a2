#pragma once
// How the desktop's windows reach the screen in this session. On Wayland a client may neither
// place its windows nor keep them above others; the floating windows then become layer-shell
// surfaces where the compositor offers them, or the whole host runs on the session's X server
// (XWayland), where the X11 hints apply as they do on an X11 desktop.
#include <string_view>

namespace quorix_app::gtk_host {

enum class WindowSystem {
  NoDisplay,         // no display to open
  X11,               // an X11 session
  LayerShell,        // Wayland; the floating windows are layer surfaces
  XWayland,          // Wayland without layer shell; every window on the X server beside it
  WaylandToplevels,  // Wayland with neither: plain windows the compositor places as it likes
};

struct WindowEnvironment {
  bool wayland_display = false;  // WAYLAND_DISPLAY set
  bool x_display = false;        // DISPLAY set
  bool layer_shell = false;      // the compositor offers zwlr_layer_shell_v1
};

WindowSystem choose_window_system(const WindowEnvironment& environment);

// The GDK back-end that opens the display for `system` ("x11" or "wayland"); empty for NoDisplay.
std::string_view gdk_backend_of(WindowSystem system);

// "windows: layer shell", … : the line the log gets once at start.
std::string_view window_system_line(WindowSystem system);

}  // namespace quorix_app::gtk_host
