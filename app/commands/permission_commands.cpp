// The permission screen's commands: one record of what the desktop allows, and the requests
// that take the user to the matching settings. None fails.
#include "app/commands/input_commands.hpp"
#include "app/plugins/system/permission.hpp"

namespace quorix_app::commands {

void register_permission_commands(CommandTable& table) {
  namespace permission = plugins::system::permission;
  table.add_sync("check_permissions", [](CommandContext&, const Args&) -> Outcome {
    auto desktop = permission::default_permission_desktop();
    return json_answer(quorix_core::serde::to_json_value(permission::check_permissions(*desktop)));
  });
  table.add_sync("request_accessibility_permission", [](CommandContext&, const Args&) -> Outcome {
    permission::request_accessibility(*permission::default_permission_desktop());
    return json_answer();
  });
  table.add_sync("request_automation_permission", [](CommandContext&, const Args&) -> Outcome {
    permission::request_automation(*permission::default_permission_desktop());
    return json_answer();
  });
  table.add_sync("request_location_permission", [](CommandContext&, const Args&) -> Outcome {
    permission::request_location(*permission::default_permission_desktop());
    return json_answer();
  });
}

}  // namespace quorix_app::commands
