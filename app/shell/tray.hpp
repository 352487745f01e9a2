#pragma once
// The tray menu as a model: its items, the microphone submenu and what choosing each item does.
// On a desktop the model is also shown in the status area (see set_tray_view); headless, the
// model is all there is.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/framework/app_handle.hpp"
#include "app/platform/tray_menu.hpp"

namespace quorix_app::tray {

inline constexpr std::string_view kTrayId = "main_tray";

struct InputDevice {
  std::string id;
  std::string name;
  bool is_default = false;
};

using MenuItem = platform::MenuItem;

// The menu for a device list and the current microphone override, in the interface language of
// `primary_language` (the configuration's).
std::vector<MenuItem> build_menu(const std::vector<InputDevice>& devices,
                                 const std::optional<std::string>& selected_mic,
                                 std::string_view primary_language = "English");

// Where the microphone list comes from (the audio layer installs its own).
using DeviceLister = std::function<std::vector<InputDevice>()>;
void set_device_lister(DeviceLister lister);

// Where each built menu is shown (the status-area icon); without one the menu is only kept.
using TrayView = std::function<void(const std::vector<MenuItem>& menu)>;
void set_tray_view(TrayView view);

// Builds the tray's menu from the devices, AppState.selected_mic and the configured language and
// keeps it as the tray's. From then on a changed interface language rebuilds it at once.
void build_tray(const AppHandle& app);
void rebuild_tray_menu(const AppHandle& app);
// The tray's current menu; none before build_tray.
std::optional<std::vector<MenuItem>> current_menu();

void handle_menu_event(const AppHandle& app, std::string_view id);

void reset_for_testing();

}  // namespace quorix_app::tray
