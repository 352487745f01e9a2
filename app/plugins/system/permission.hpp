#pragma once
// What the desktop allows this process, in one record, and the requests that take the user to
// the matching desktop settings. On this desktop each entry is a check of the service itself:
// the microphone is a capture source of the sound server, accessibility is the accessibility
// bus answering, input monitoring is the X key source running (or starting), speech
// recognition is the sound server accepting capture clients, location is a location service
// on the system bus, automation is the X server taking synthetic key events.
#include <memory>
#include <string>

#include "app/platform/session.hpp"

#include "core/serde/serde.hpp"

namespace quorix_app::plugins::system::permission {

struct PermissionStatus {
  bool microphone = false;
  bool accessibility = false;
  bool input_monitoring = false;
  bool speech_recognition = false;
  bool location = false;
  bool automation = false;
  bool operator==(const PermissionStatus&) const = default;
};
QUORIX_RECORD(PermissionStatus, microphone, accessibility, input_monitoring, speech_recognition, location,
              automation)

// The desktop services the checks ask and the settings the requests open.
class PermissionDesktop {
 public:
  virtual ~PermissionDesktop() = default;
  virtual PermissionStatus check() = 0;
  // The location entry of check() alone.
  virtual bool location_available() = 0;
  // Opens the desktop's settings panel for "accessibility" or "location", where the desktop
  // has one; false (and nothing opened) otherwise.
  virtual bool open_settings(const std::string& panel) = 0;
};

// What the session offers the shortcut and the insertion, from its probed abilities.
struct SessionRoutes {
  std::string session;          // "x11", "wayland", "headless"
  std::string shortcut_source;  // "key_listener", "global_shortcuts_portal", "command_line"
  bool shortcut_grabs = false;  // shortcuts kept from the focused window
  std::string paste_keys;       // "xtest", "virtual_keyboard", "remote_desktop_portal", "none"
  bool screen_capture = false;  // window images without asking the user
  bool operator==(const SessionRoutes&) const = default;
};
SessionRoutes session_routes(const platform::Session& session);

// The running desktop (sound server, accessibility bus, X server, system bus).
std::shared_ptr<PermissionDesktop> default_permission_desktop();
// The same for `session` (what the key and shortcut entries answer from).
std::shared_ptr<PermissionDesktop> permission_desktop_for(const platform::Session& session);

PermissionStatus check_permissions(PermissionDesktop& desktop);
// Opens the accessibility settings, whether or not access is granted already.
void request_accessibility(PermissionDesktop& desktop);
// Whether the desktop's accessibility support is switched on: the accessibility bus of the
// session answers and its `IsEnabled` is true. Applications expose their fields only then.
bool accessibility_enabled();
// Switches it on (`IsEnabled` true); false when the accessibility bus did not take it.
bool enable_accessibility();
// No desktop grants automation separately: nothing to open.
void request_automation(PermissionDesktop& desktop);
// Opens the location settings only while no location service answers.
void request_location(PermissionDesktop& desktop);

// The desktop entry of a settings panel in the XDG data folders, if one is installed.
std::string settings_panel_entry(const std::string& panel);

}  // namespace quorix_app::plugins::system::permission
