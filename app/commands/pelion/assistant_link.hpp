#pragma once
// The agent runtime as the voice assistant reaches it (its client tools and the restore of a
// conversation's turns).
#include "app/framework/app_handle.hpp"

namespace quorix_app::commands::pelion {

// Installs the runtime behind assistant::agent_link(): tasks start with the dialog that asked
// for them, questions and cancels reach the active session, replies go to a session waiting
// in its reply window, turns come from the agent history and tasks from the task store.
void install_assistant_link();

}  // namespace quorix_app::commands::pelion
