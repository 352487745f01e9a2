#pragma once
// The tray menu as a model: its items, the microphone submenu and what choosing each item does.
// This platform draws no tray icon, so the model is what the handlers and tests work on.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/framework/app_handle.hpp"

namespace quorix_app::tray {

inline constexpr std::string_view kTrayId = "main_tray";

struct InputDevice {
  std::string id;
  std::string name;
  bool is_default = false;
};

struct MenuItem {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::vector<MenuItem> children;
};

// The menu for a device list and the current microphone override.
std::vector<MenuItem> build_menu(const std::vector<InputDevice>& devices,
                                 const std::optional<std::string>& selected_mic);

// Where the microphone list comes from (the audio layer installs its own).
using DeviceLister = std::function<std::vector<InputDevice>()>;
void set_device_lister(DeviceLister lister);

// Builds the tray's menu from the devices and AppState.selected_mic and keeps it as the tray's.
void build_tray(const AppHandle& app);
void rebuild_tray_menu(const AppHandle& app);
// The tray's current menu; none before build_tray.
std::optional<std::vector<MenuItem>> current_menu();

void handle_menu_event(const AppHandle& app, std::string_view id);

void reset_for_testing();

}  // namespace quorix_app::tray
