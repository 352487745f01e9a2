#pragma once
// Which kind of desktop session Quorix runs in, and what that session lets it do. Chosen once at
// start: Wayland when WAYLAND_DISPLAY is set, X11 when only DISPLAY is. The platform's default_*()
// factories hand out the chosen session's implementations; features never look at the kind to
// pick one, only at the abilities to explain what is missing.
#include <memory>
#include <string>
#include <string_view>

namespace quorix_app::platform {

enum class SessionKind { Headless, X11, Wayland };

std::string_view session_kind_name(SessionKind kind);  // "headless", "x11", "wayland"

struct SessionAbilities {
  // X11: every key seen whatever window has the focus, and passive grabs of shortcuts.
  bool key_listen = false;
  bool key_grab = false;
  // X11: window images read without asking the user.
  bool window_capture = false;
  // Wayland compositor globals.
  bool virtual_keyboard = false;  // zwp_virtual_keyboard_manager_v1
  bool data_control = false;      // ext_data_control_manager_v1 or zwlr_data_control_manager_v1
  bool layer_shell = false;       // zwlr_layer_shell_v1
  bool activation = false;        // xdg_activation_v1
  // Wayland: an X server for X11 clients beside the compositor (DISPLAY set as well).
  bool xwayland = false;
  // Desktop portal interfaces on the session bus.
  bool global_shortcuts_portal = false;  // org.freedesktop.portal.GlobalShortcuts
  bool remote_desktop_portal = false;    // org.freedesktop.portal.RemoteDesktop
};

struct Session {
  SessionKind kind = SessionKind::Headless;
  std::string display;  // WAYLAND_DISPLAY or DISPLAY, as chosen
  SessionAbilities abilities;
  // "wayland wayland-1: virtual keyboard, data control, layer shell, XWayland" for the log.
  std::string describe() const;
};

// Looks at the environment, the display server and the session bus: what `current_session`
// answers, without its caching.
Session probe_session();

// The session of this process, probed at the first call (and logged then), and again when
// WAYLAND_DISPLAY or DISPLAY changed.
const Session& current_session();

class Clipboard;
// The clipboard `session` offers: X11's CLIPBOARD in an X11 session; in a Wayland session the
// compositor's data control, else the X11 selection of its XWayland, else one that answers why
// there is none. default_clipboard() gives the current session's.
std::shared_ptr<Clipboard> clipboard_for(const Session& session);

}  // namespace quorix_app::platform
