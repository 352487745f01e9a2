#include "app/plugins/system/permission.hpp"

#include <dbus/dbus.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/platform/accessibility.hpp"
#include "app/platform/keys.hpp"
#include "app/platform/sound.hpp"
#include "app/plugins/input/hotkey.hpp"
#include "core/runtime/logging.hpp"

extern char** environ;

namespace quorix_app::plugins::system::permission {
namespace {

namespace log = quorix_core::runtime::log;
constexpr std::string_view kPermissionLog = "quorix_app::plugins::system::permission";
constexpr int kBusCallLimitMs = 2000;

// Desktop entries of the settings panels, by desktop.
const std::vector<std::string>& panel_entries(const std::string& panel) {
  static const std::vector<std::string> accessibility{"gnome-universal-access-panel.desktop",
                                                      "kcm_access.desktop"};
  static const std::vector<std::string> location{"gnome-location-panel.desktop", "kcm_location.desktop"};
  static const std::vector<std::string> none;
  if (panel == "accessibility") return accessibility;
  if (panel == "location") return location;
  return none;
}

std::vector<std::filesystem::path> data_dirs() {
  std::vector<std::filesystem::path> out;
  const char* home = std::getenv("XDG_DATA_HOME");
  if (home && *home)
    out.emplace_back(home);
  else if (const char* h = std::getenv("HOME"); h && *h)
    out.emplace_back(std::filesystem::path(h) / ".local/share");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::stringstream list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
  for (std::string dir; std::getline(list, dir, ':');)
    if (!dir.empty()) out.emplace_back(dir);
  return out;
}

// A private connection to the session bus of the environment, registered; null without one.
DBusConnection* open_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return nullptr;
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_connection_open_private(address, &error);
  if (!bus) {
    dbus_error_free(&error);
    return nullptr;
  }
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  if (!dbus_bus_register(bus, &error)) {
    dbus_error_free(&error);
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return nullptr;
  }
  return bus;
}

void close_bus(DBusConnection* bus) {
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
}

constexpr const char* kA11yBusName = "org.a11y.Bus";
constexpr const char* kA11yBusPath = "/org/a11y/bus";
constexpr const char* kA11yStatus = "org.a11y.Status";
constexpr const char* kA11yEnabled = "IsEnabled";

// Reads or writes the accessibility bus's switch; a read answers nothing when the bus does not.
std::optional<bool> a11y_switch(std::optional<bool> set_to) {
  DBusConnection* bus = open_session_bus();
  if (!bus) return std::nullopt;
  DBusMessage* call = dbus_message_new_method_call(kA11yBusName, kA11yBusPath,
                                                   "org.freedesktop.DBus.Properties", set_to ? "Set" : "Get");
  std::optional<bool> answer;
  if (call) {
    DBusMessageIter args;
    dbus_message_iter_init_append(call, &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &kA11yStatus);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &kA11yEnabled);
    if (set_to) {
      DBusMessageIter variant;
      const dbus_bool_t value = *set_to ? TRUE : FALSE;
      dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING, &variant);
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &value);
      dbus_message_iter_close_container(&args, &variant);
    }
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, kBusCallLimitMs, &error);
    if (reply) {
      DBusMessageIter it, variant;
      if (set_to) {
        answer = *set_to;
      } else if (dbus_message_iter_init(reply, &it) &&
                 dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&it, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
          dbus_bool_t value = FALSE;
          dbus_message_iter_get_basic(&variant, &value);
          answer = value == TRUE;
        }
      }
      dbus_message_unref(reply);
    } else {
      log::debug(kPermissionLog, "accessibility bus {} {}: {}", set_to ? "Set" : "Get", kA11yEnabled,
                 error.message ? error.message : "no answer");
    }
    dbus_error_free(&error);
    dbus_message_unref(call);
  }
  close_bus(bus);
  return answer;
}

// Whether a location service owns (or can be started under) its name on the system bus.
bool location_service_present() {
  DBusError error;
  dbus_error_init(&error);
  // Opened by address rather than through libdbus's bus lookup, which reads and keeps the bus
  // addresses of the environment once for the whole process (the accessibility client's
  // session bus among them).
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  DBusConnection* bus = dbus_connection_open_private(
      address && *address ? address : "unix:path=/var/run/dbus/system_bus_socket", &error);
  if (!bus) {
    dbus_error_free(&error);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  if (!dbus_bus_register(bus, &error)) {
    dbus_error_free(&error);
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return false;
  }
  constexpr const char* kName = "org.freedesktop.GeoClue2";
  bool present = dbus_bus_name_has_owner(bus, kName, &error);
  dbus_error_free(&error);
  if (!present) {
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "ListActivatableNames");
    DBusMessage* reply =
        call ? dbus_connection_send_with_reply_and_block(bus, call, kBusCallLimitMs, &error) : nullptr;
    if (reply) {
      char** names = nullptr;
      int count = 0;
      if (dbus_message_get_args(reply, &error, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &names, &count,
                                DBUS_TYPE_INVALID)) {
        for (int i = 0; i < count; ++i)
          if (std::string_view(names[i]) == kName) present = true;
        dbus_free_string_array(names);
      }
      dbus_message_unref(reply);
    }
    if (call) dbus_message_unref(call);
    dbus_error_free(&error);
  }
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  return present;
}

bool accessibility_bus_answers() {
  auto field = platform::default_accessibility()->focused_field(std::nullopt);
  return field || !field.error().starts_with(platform::kAccessibilityNotAvailable);
}

bool key_source_runs(const platform::Session& session) {
  // Where applications see no global key the desktop's shortcut portal observes the shortcuts.
  const auto routes = session_routes(session);
  if (routes.shortcut_source == "global_shortcuts_portal") return true;
  if (routes.shortcut_source == "command_line") return false;
  if (input::MONITOR_ACTIVE.load()) return true;
  auto probe = platform::default_keyboard()->listen([](const platform::KeyEvent&) {});
  return probe.has_value();
}

// Synthetic key events are taken when a chord of no keys can be posted (nothing is pressed).
bool synthetic_keys_taken(const platform::Session& session) {
  const auto routes = session_routes(session);
  if (routes.paste_keys == "none") return false;
  // The compositor's virtual keyboard and the portal's keyboard are offered to every client
  // (the portal asks the user at the first paste).
  if (routes.paste_keys != "xtest") return true;
  return platform::default_keyboard()->post_chord({}).has_value();
}

class LinuxDesktop final : public PermissionDesktop {
 public:
  explicit LinuxDesktop(platform::Session session) : session_(std::move(session)) {}

  PermissionStatus check() override {
    PermissionStatus status;
    auto sources = platform::default_sound_server()->input_devices();
    status.microphone = sources && !sources->empty();
    status.accessibility = accessibility_bus_answers();
    status.input_monitoring = key_source_runs(session_);
    status.location = location_service_present();
    status.automation = synthetic_keys_taken(session_);
    status.speech_recognition = sources.has_value();
    return status;
  }

  bool location_available() override { return location_service_present(); }

  bool open_settings(const std::string& panel) override {
    const std::string entry = settings_panel_entry(panel);
    if (entry.empty()) {
      log::info(kPermissionLog, "no {} settings on this desktop", panel);
      return false;
    }
    // Started and left alone: the settings window lives on its own; a child that ends is
    // reaped by the waiter thread so no zombie stays.
    std::vector<std::string> args{"gio", "launch", entry};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "gio", nullptr, nullptr, argv.data(), environ) != 0) {
      log::warn(kPermissionLog, "opening the {} settings failed", panel);
      return false;
    }
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return true;
  }

 private:
  platform::Session session_;
};

}  // namespace

SessionRoutes session_routes(const platform::Session& session) {
  const auto& a = session.abilities;
  SessionRoutes routes;
  routes.session = std::string(platform::session_kind_name(session.kind));
  routes.shortcut_source = a.key_listen                ? "key_listener"
                           : a.global_shortcuts_portal ? "global_shortcuts_portal"
                                                       : "command_line";
  routes.shortcut_grabs = a.key_grab;
  if (session.kind == platform::SessionKind::X11)
    routes.paste_keys = "xtest";
  else if (a.virtual_keyboard)
    routes.paste_keys = "virtual_keyboard";
  else if (a.remote_desktop_portal)
    routes.paste_keys = "remote_desktop_portal";
  else
    routes.paste_keys = "none";
  routes.screen_capture = a.window_capture;
  return routes;
}

std::string settings_panel_entry(const std::string& panel) {
  for (const auto& dir : data_dirs())
    for (const auto& name : panel_entries(panel)) {
      auto path = dir / "applications" / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(path, ec)) return path.string();
    }
  return {};
}

std::shared_ptr<PermissionDesktop> default_permission_desktop() {
  return permission_desktop_for(platform::current_session());
}

std::shared_ptr<PermissionDesktop> permission_desktop_for(const platform::Session& session) {
  return std::make_shared<LinuxDesktop>(session);
}

PermissionStatus check_permissions(PermissionDesktop& desktop) { return desktop.check(); }

void request_accessibility(PermissionDesktop& desktop) { (void)desktop.open_settings("accessibility"); }

bool accessibility_enabled() { return a11y_switch(std::nullopt).value_or(false); }

bool enable_accessibility() { return a11y_switch(true).has_value(); }

void request_automation(PermissionDesktop&) {}

void request_location(PermissionDesktop& desktop) {
  if (!desktop.location_available()) (void)desktop.open_settings("location");
}

}  // namespace quorix_app::plugins::system::permission
