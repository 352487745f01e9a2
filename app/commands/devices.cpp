#include "app/commands/devices.hpp"

#include "app/commands/registry.hpp"
#include "app/plugins/companion_device/watcher.hpp"
#include "app/plugins/tamiro/device_status.hpp"

namespace quorix_app::commands {

std::vector<SupportedDevice> list_supported_devices() {
  std::vector<SupportedDevice> rows;
  for (const auto& p : plugins::companion_device::profiles())
    rows.push_back({std::string(p.id),
                    std::string(p.brand),
                    std::string(p.model),
                    std::string(p.ui_component),
                    {p.features.begin(), p.features.end()}});
  return rows;
}

void register_device_commands(CommandTable& table) {
  table.add_sync("companion_device_list_supported", [](CommandContext&, const Args&) {
    return json_answer(quorix_core::serde::to_json_value(list_supported_devices()));
  });
  table.add_sync("companion_device_get_status_snapshot", [](CommandContext&, const Args&) {
    return json_answer(plugins::tamiro::gatt::status_snapshot_json());
  });
  table.add_sync("companion_device_get_state", [](CommandContext&, const Args&) {
    return json_answer(quorix_core::serde::to_json_value(plugins::companion_device::snapshot()));
  });
  table.add_sync("companion_device_start_watcher", [](CommandContext&, const Args&) {
    plugins::companion_device::start();
    return json_answer(nullptr);
  });
  table.add_sync("companion_device_stop_watcher", [](CommandContext&, const Args&) {
    plugins::companion_device::stop();
    return json_answer(nullptr);
  });
}

}  // namespace quorix_app::commands
