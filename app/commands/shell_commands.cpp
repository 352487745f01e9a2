// The application shell's own commands.
#include "app/commands/registry.hpp"
#include "app/log_buffer.hpp"

namespace quorix_app::commands {

void register_shell_commands(CommandTable& table) {
  table.add_sync("get_logs", [](CommandContext&, const Args&) -> Outcome {
    return json_answer(nlohmann::ordered_json(log_buffer::get_all()));
  });
  // The front-end's views were written for one platform's conventions; the answer names it.
  table.add_sync("get_platform", [](CommandContext&, const Args&) -> Outcome {
    return json_answer("macos");
  });
}

}  // namespace quorix_app::commands
