#pragma once
// The agent runtime as the task scheduler and the task commands reach it.
#include "app/framework/app_handle.hpp"

namespace quorix_app::commands::pelion {

// Installs the runtime behind agent_runtime(): restarts stop the runtime process, cancels reach
// the active session, the owner comes from the active-session slot; and the same runtime behind
// the voice assistant's agent link.
void install_runtime_control(const AppHandle& app);

}  // namespace quorix_app::commands::pelion
