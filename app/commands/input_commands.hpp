#pragma once
// The commands of the keys and the desktop: shortcuts and their diagnostics, permissions, and
// how the application sits in the system.
#include "app/commands/dispatcher.hpp"

namespace quorix_app::commands {

void register_hotkey_commands(CommandTable& table);
void register_permission_commands(CommandTable& table);
void register_system_commands(CommandTable& table);

}  // namespace quorix_app::commands
