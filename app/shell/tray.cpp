#include "app/shell/tray.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "app/framework/window_host.hpp"
#include "app/context/window_table.hpp"
#include "app/framework/deferred.hpp"
#include "app/framework/state.hpp"
#include "app/framework/windows.hpp"
#include "app/shell/tray_texts.hpp"
#include "core/engine/engine.hpp"

namespace quorix_app::tray {
namespace {

std::mutex tray_mutex;
DeviceLister lister;
TrayView view;
std::optional<std::vector<MenuItem>> menu;
// The application's listeners the tray follows the language on (each only once). Not owned:
// the listener kept there holds a handle of its own, without the listeners, so nothing keeps
// itself alive.
std::weak_ptr<EventListeners> language_listeners;

MenuItem item(std::string id, std::string label, std::string accelerator = {}) {
  MenuItem m;
  m.id = std::move(id);
  m.label = std::move(label);
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem separator() {
  MenuItem m;
  m.kind = MenuItem::Kind::Separator;
  return m;
}

std::vector<MenuItem> menu_for(const AppHandle& app) {
  DeviceLister devices_of;
  {
    std::lock_guard lock(tray_mutex);
    devices_of = lister;
  }
  std::vector<InputDevice> devices = devices_of ? devices_of() : std::vector<InputDevice>{};
  std::optional<std::string> selected;
  std::string language = "English";
  if (app.state) {
    {
      auto lock = lock_or_recover(app.state->selected_mic_mutex);
      selected = app.state->selected_mic;
    }
    auto lock = lock_or_recover(app.state->engine_mutex);
    if (app.state->engine) language = app.state->engine->config().primary_language;
  }
  return build_menu(devices, selected, language);
}

// Shows the hub and sends its page to a route.
void open_hub_at(const AppHandle& app, std::string_view route) {
  if (!app.windows || !app.windows->get(windows::kHub)) return;
  windows::bring_hub_forward(app);
  if (!route.empty()) app.emit_event("hub:navigate", std::string(route));
}

void select_mic(const AppHandle& app, std::optional<std::string> mic) {
  if (app.state) {
    auto lock = lock_or_recover(app.state->selected_mic_mutex);
    app.state->selected_mic = std::move(mic);
  }
  rebuild_tray_menu(app);
}

}  // namespace

std::vector<MenuItem> build_menu(const std::vector<InputDevice>& devices,
                                 const std::optional<std::string>& selected,
                                 std::string_view primary_language) {
  const bool zh = chinese_interface(primary_language);
  std::string default_name = tray_text("trayUnknownDevice", zh);
  for (const auto& d : devices)
    if (d.is_default) {
      default_name = d.name;
      break;
    }
  MenuItem mics = item("mic_submenu", tray_text("trayMicrophone", zh));
  mics.kind = MenuItem::Kind::Submenu;
  MenuItem automatic = item("mic_auto", tray_text("trayAutoDetect", zh, {{"name", default_name}}));
  automatic.kind = MenuItem::Kind::Check;
  automatic.checked = !selected.has_value();
  mics.children.push_back(automatic);
  for (const auto& d : devices) {
    MenuItem m = item("mic_" + d.name, d.name);
    m.kind = MenuItem::Kind::Check;
    m.checked = selected && *selected == d.name;
    mics.children.push_back(std::move(m));
  }
  MenuItem version =
      item("version", tray_text("trayVersion", zh, {{"version", std::string(context::kIdentity.version)}}));
  version.enabled = false;
  return {item("open_hub", tray_text("trayOpen", zh)),
          separator(),
          item("settings", tray_text("traySettings", zh), "CmdOrCtrl+,"),
          std::move(mics),
          item("dictionary", tray_text("trayDictionary", zh)),
          separator(),
          std::move(version),
          item("check_updates", tray_text("trayCheckUpdates", zh)),
          separator(),
          item("quit", tray_text("trayQuit", zh), "CmdOrCtrl+Q")};
}

void set_device_lister(DeviceLister l) {
  std::lock_guard lock(tray_mutex);
  lister = std::move(l);
}

void set_tray_view(TrayView v) {
  std::lock_guard lock(tray_mutex);
  view = std::move(v);
}

namespace {
void show_menu(const AppHandle& app) {
  auto built = menu_for(app);
  TrayView shown;
  {
    std::lock_guard lock(tray_mutex);
    menu = built;
    shown = view;
  }
  if (shown) shown(built);
}
}  // namespace

void build_tray(const AppHandle& app) {
  show_menu(app);
  bool listen = false;
  {
    std::lock_guard lock(tray_mutex);
    listen = app.listeners && language_listeners.lock() != app.listeners;
    if (listen) language_listeners = app.listeners;
  }
  if (!listen) return;
  AppHandle copy = app;
  copy.listeners = nullptr;
  app.listen("config:language-changed", [copy](const nlohmann::json&) { rebuild_tray_menu(copy); });
}

void rebuild_tray_menu(const AppHandle& app) {
  {
    std::lock_guard lock(tray_mutex);
    if (!menu) return;  // no tray: nothing to update
  }
  show_menu(app);
}

std::optional<std::vector<MenuItem>> current_menu() {
  std::lock_guard lock(tray_mutex);
  return menu;
}

void handle_menu_event(const AppHandle& app, std::string_view id) {
  if (id == "open_hub") {
    windows::bring_hub_forward(app);
  } else if (id == "settings") {
    open_hub_at(app, "#/settings");
  } else if (id == "dictionary") {
    open_hub_at(app, "#/dictation?tab=dictionary");
  } else if (id == "check_updates") {
    open_hub_at(app, "#/about");
    // The front-end runs the check; it needs a moment to reach its about page first.
    deferred::run_after(std::chrono::milliseconds(500),
                        [copy = app] { copy.emit_event("trigger-update-check", nullptr); });
  } else if (id == "quit") {
    if (app.request_exit) app.request_exit();
  } else if (id == "mic_auto") {
    select_mic(app, std::nullopt);
  } else if (id.starts_with("mic_")) {
    select_mic(app, std::string(id.substr(4)));
  }
}

void reset_for_testing() {
  deferred::cancel_all();
  std::lock_guard lock(tray_mutex);
  lister = {};
  view = {};
  menu.reset();
  language_listeners.reset();
}

}  // namespace quorix_app::tray
