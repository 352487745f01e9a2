#pragma once
// What the task scheduler and the task commands need of the agent runtime: start a task,
// cancel a session, restart the runtime, and who owns the active session. The runtime's own
// module installs its implementation at start-up; until then starts and cancels answer
// "pelion not started" and no session is active.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace quorix_app::commands {

struct ActiveOwner {
  std::string owner;  // the agent conversation that owns the active session, as held
  bool awaiting_reply = false;
};

// How a task's permission questions are settled. A run someone watches (a typed task) asks. An
// unattended run (the scheduler's, or a scheduled task run by hand) is allowed its edits and
// commands by the task's standing grant; without one it asks, and a question nobody answers in
// time ends the run failed with the reason `kPermissionNeeded` followed by the tool.
struct RunPermissions {
  bool unattended = false;
  bool standing_grant = false;
  bool operator==(const RunPermissions&) const = default;
};
inline constexpr std::string_view kPermissionNeeded = "permission needed: ";

class AgentRuntimeControl {
 public:
  virtual ~AgentRuntimeControl() = default;
  // A sub-agent task with no owner and no voice dialog: the new session id, or the error text
  // ("busy:" followed by the running session's id when another task runs).
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> start_task(
      std::string prompt, RunPermissions permissions) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> cancel_task(std::string session_id) = 0;
  virtual void restart() = 0;
  virtual std::optional<ActiveOwner> current_active_owner() = 0;
};

// The installed runtime (never null).
std::shared_ptr<AgentRuntimeControl> agent_runtime();
// Installs `control`; nullptr puts back the one that answers "pelion not started".
void set_agent_runtime(std::shared_ptr<AgentRuntimeControl> control);

}  // namespace quorix_app::commands
