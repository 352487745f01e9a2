#include "app/platform/session.hpp"

#include <cstdlib>
#include <mutex>

#include "app/platform/clipboard.hpp"
#include "app/platform/display.hpp"
#include "app/platform/keys.hpp"
#include "app/platform/linux/x11/connection.hpp"
#include "app/platform/linux/x11/x11.hpp"
#include "app/platform/portal.hpp"
#include "app/platform/screen.hpp"
#include "app/platform/workspace.hpp"
#include "core/runtime/logging.hpp"

namespace quorix_app::platform {

namespace {

namespace log = quorix_core::runtime::log;
constexpr const char* kLog = "platform";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// An X server answers on DISPLAY: XInput 2 sees every key, grabs and XTest work, and window
// images can be read.
bool x_server_answers() { return x11::Connection::open().has_value(); }

}  // namespace

std::string_view session_kind_name(SessionKind kind) {
  switch (kind) {
    case SessionKind::X11:
      return "x11";
    case SessionKind::Wayland:
      return "wayland";
    case SessionKind::Headless:
      break;
  }
  return "headless";
}

std::string Session::describe() const {
  std::string text(session_kind_name(kind));
  if (!display.empty()) text += " " + display;
  std::string list;
  const auto add = [&list](bool present, std::string_view name) {
    if (!present) return;
    if (!list.empty()) list += ", ";
    list += name;
  };
  add(abilities.key_listen, "key listener");
  add(abilities.key_grab, "shortcut grabs");
  add(abilities.window_capture, "window images");
  add(abilities.virtual_keyboard, "virtual keyboard");
  add(abilities.data_control, "data control");
  add(abilities.layer_shell, "layer shell");
  add(abilities.activation, "activation tokens");
  add(abilities.xwayland, "XWayland");
  add(abilities.global_shortcuts_portal, "GlobalShortcuts portal");
  add(abilities.remote_desktop_portal, "RemoteDesktop portal");
  return text + ": " + (list.empty() ? "nothing" : list);
}

Session probe_session() {
  Session session;
  if (const auto wayland = env("WAYLAND_DISPLAY"); !wayland.empty()) {
    session.kind = SessionKind::Wayland;
    session.display = wayland;
    session.abilities.xwayland = !env("DISPLAY").empty() && x_server_answers();
    // The desktop portal: the shortcut where applications see no global key, and posting keys
    // where the compositor has no virtual keyboard.
    const auto portal = probe_portal();
    session.abilities.global_shortcuts_portal = portal.global_shortcuts;
    session.abilities.remote_desktop_portal = portal.remote_desktop;
    return session;
  }
  if (const auto x = env("DISPLAY"); !x.empty()) {
    session.kind = SessionKind::X11;
    session.display = x;
    const bool answers = x_server_answers();
    session.abilities.key_listen = answers;
    session.abilities.key_grab = answers;
    session.abilities.window_capture = answers;
  }
  return session;
}

const Session& current_session() {
  static const Session session = [] {
    Session probed = probe_session();
    log::info(kLog, "[platform] session {}", probed.describe());
    return probed;
  }();
  return session;
}

// The factories: the chosen session's implementation of each interface. The X11 ones also serve
// a Wayland session through XWayland until that session's own implementation says otherwise.
std::shared_ptr<Keyboard> default_keyboard() {
  // Without a virtual keyboard the portal's remote-desktop keyboard posts the chords.
  const auto& abilities = current_session().abilities;
  if (current_session().kind == SessionKind::Wayland && !abilities.virtual_keyboard &&
      abilities.remote_desktop_portal) {
    return process_portal_keyboard();
  }
  return x11::make_keyboard();
}
std::shared_ptr<Clipboard> default_clipboard() { return x11::make_clipboard(); }
std::shared_ptr<Workspace> default_workspace() { return x11::make_workspace(); }
std::shared_ptr<ScreenCapture> default_screen_capture() { return x11::make_screen_capture(); }

// The session's monitors where it answers now; the virtual monitor otherwise.
std::unique_ptr<DisplayProvider> default_display_provider() {
  auto monitors = x11::make_display_provider();
  if (monitors->monitors()) return monitors;
  return std::make_unique<VirtualDisplay>();
}

}  // namespace quorix_app::platform
