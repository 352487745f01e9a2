#include "app/platform/session.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "app/platform/clipboard.hpp"
#include "app/platform/display.hpp"
#include "app/platform/keys.hpp"
#include "app/platform/linux/wayland/connection.hpp"
#include "app/platform/linux/wayland/wayland.hpp"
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

// What the compositor offers, from its globals (one round trip).
void probe_compositor(SessionAbilities& abilities) {
  auto connection = wayland::Connection::open();
  if (!connection) {
    log::warn(kLog, "[platform] {}", connection.error());
    return;
  }
  const auto& c = **connection;
  abilities.virtual_keyboard = c.offers("zwp_virtual_keyboard_manager_v1");
  abilities.data_control =
      c.offers("ext_data_control_manager_v1") || c.offers("zwlr_data_control_manager_v1");
  abilities.layer_shell = c.offers("zwlr_layer_shell_v1");
  abilities.activation = c.offers("xdg_activation_v1");
}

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
    probe_compositor(session.abilities);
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
  // Probed again when the display variables change (a test that starts its own desktop); the
  // sessions probed stay alive, so the references handed out stay valid.
  static std::mutex mutex;
  static std::vector<std::unique_ptr<const Session>> probed;
  static std::string probed_for;
  std::lock_guard lock(mutex);
  const std::string key = env("WAYLAND_DISPLAY") + "\n" + env("DISPLAY");
  if (probed.empty() || key != probed_for) {
    probed.push_back(std::make_unique<const Session>(probe_session()));
    probed_for = key;
    log::info(kLog, "[platform] session {}", probed.back()->describe());
  }
  return *probed.back();
}

// The factories: the chosen session's implementation of each interface.
std::shared_ptr<Keyboard> default_keyboard() {
  const auto& session = current_session();
  if (session.kind != SessionKind::Wayland) return x11::make_keyboard();
  // Without a virtual keyboard the portal's remote-desktop keyboard posts the chords.
  if (!session.abilities.virtual_keyboard && session.abilities.remote_desktop_portal)
    return process_portal_keyboard();
  return wayland::make_keyboard();
}

std::shared_ptr<Clipboard> default_clipboard() { return clipboard_for(current_session()); }

std::shared_ptr<Clipboard> clipboard_for(const Session& session) {
  if (session.kind != SessionKind::Wayland) return x11::make_clipboard();
  if (session.abilities.data_control) return wayland::make_clipboard();
  // The X11 selection of XWayland, which the compositor carries over to Wayland clients.
  if (session.abilities.xwayland) return x11::make_clipboard();
  if (auto reachable = wayland::Connection::open(); !reachable)
    return wayland::make_unavailable_clipboard(reachable.error());
  return wayland::make_unavailable_clipboard(
      "clipboard unavailable in this session: the compositor offers neither data control nor XWayland");
}

std::shared_ptr<Workspace> default_workspace() {
  if (current_session().kind == SessionKind::Wayland) return wayland::make_workspace();
  return x11::make_workspace();
}

std::shared_ptr<ScreenCapture> default_screen_capture() {
  if (current_session().kind == SessionKind::Wayland) return wayland::make_screen_capture();
  return x11::make_screen_capture();
}

// The session's monitors where it answers now; the virtual monitor otherwise.
std::unique_ptr<DisplayProvider> default_display_provider() {
  std::unique_ptr<DisplayProvider> monitors = current_session().kind == SessionKind::Wayland
                                                  ? wayland::make_display_provider()
                                                  : x11::make_display_provider();
  if (auto listed = monitors->monitors(); listed && !listed->empty()) return monitors;
  return std::make_unique<VirtualDisplay>();
}

}  // namespace quorix_app::platform
