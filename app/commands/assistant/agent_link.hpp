#pragma once
// What the voice assistant needs of the agent runtime and the agent workspace, as one small
// interface: the turns of a conversation, the active sub-agent task and its dialog binding,
// and the task operations of the client tools. Until the runtime installs its own, an idle
// stand-in answers: no turns, no active task, and starting work fails with its own text.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/framework/app_handle.hpp"
#include "core/bram_tasks/model.hpp"
#include "core/dialog/dialog_handle.hpp"

namespace quorix_app::commands::assistant {

struct StoredTurn {
  std::string role;  // "user", "assistant", "system", ...
  std::string text;
};

// What the status tool reports of the active task.
struct ActiveProgress {
  std::string session_id;
  std::string task;
  std::optional<std::string> plan;  // the latest step summary
  bool awaiting_reply = false;
};

struct CancelOutcome {
  enum class Kind { NotRunning, Cancelled, Failed } kind = Kind::NotRunning;
  std::string text;  // the cancelled session's id, or the failure text
};

// A scheduled task the assistant saved.
struct CreatedTask {
  std::string id;
  std::string name;
  nlohmann::json next_run_at;  // null when it has none
};

struct ActiveTaskOwner {
  std::string owner;  // the conversation id that owns the active task
  bool awaiting_reply = false;
};

class AgentLink {
 public:
  virtual ~AgentLink() = default;

  // Up to `limit` newest non-empty turns of the conversation, oldest first.
  virtual std::expected<std::vector<StoredTurn>, std::string> recent_turns(const std::string& session_id,
                                                                           std::size_t limit) = 0;
  // The owner of the active sub-agent task, if one runs.
  virtual std::optional<ActiveTaskOwner> current_active_owner() = 0;
  // The active task's text.
  virtual std::optional<std::string> current_active_task() = 0;
  // The agent-protocol session id of the active task.
  virtual std::optional<std::string> current_session_id() = 0;
  // Sends the active task's progress to this dialog from now on.
  virtual void rebind_active_dialog(quorix_core::dialog::DialogHandle handle) = 0;

  // ---- what the client tools drive ----
  // Starts a sub-agent task owned by the conversation, its progress going to `dialog`: the new
  // agent session id, or the failure text ("busy:<running id>" when another task runs).
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> start_task_with_dialog(
      AppHandle app, std::string task, std::string owner, quorix_core::dialog::DialogHandle dialog) = 0;
  virtual CancelOutcome cancel_active() = 0;
  virtual std::optional<ActiveProgress> query_active_progress() = 0;
  // The agent-protocol session id of the active task (same as current_session_id).
  virtual std::optional<std::string> current_active_sid() = 0;
  virtual std::expected<void, std::string> answer_question(const std::string& session_id,
                                                           const std::string& option_id) = 0;
  // Gives the session waiting for a free-text answer its next turn; the session id, or none
  // when nothing waits (or no runtime runs).
  virtual std::optional<std::string> reply(const AppHandle& app, const std::string& text) = 0;
  virtual std::expected<CreatedTask, std::string> create_scheduled_task(
      const quorix_core::bram_tasks::AgentCreateArgs& args) = 0;
};

inline constexpr std::string_view kIdleRuntimeText = "agent runtime not available";

// The idle runtime: nothing runs and nothing is stored.
class IdleAgentLink : public AgentLink {
 public:
  std::expected<std::vector<StoredTurn>, std::string> recent_turns(const std::string&, std::size_t) override {
    return std::vector<StoredTurn>{};
  }
  std::optional<ActiveTaskOwner> current_active_owner() override { return std::nullopt; }
  std::optional<std::string> current_active_task() override { return std::nullopt; }
  std::optional<std::string> current_session_id() override { return std::nullopt; }
  void rebind_active_dialog(quorix_core::dialog::DialogHandle) override {}
  boost::asio::awaitable<std::expected<std::string, std::string>> start_task_with_dialog(
      AppHandle, std::string, std::string, quorix_core::dialog::DialogHandle) override {
    co_return std::unexpected(std::string(kIdleRuntimeText));
  }
  CancelOutcome cancel_active() override { return {}; }
  std::optional<ActiveProgress> query_active_progress() override { return std::nullopt; }
  std::optional<std::string> current_active_sid() override { return std::nullopt; }
  std::expected<void, std::string> answer_question(const std::string&, const std::string&) override {
    return std::unexpected(std::string("no pending question"));
  }
  std::optional<std::string> reply(const AppHandle&, const std::string&) override { return std::nullopt; }
  std::expected<CreatedTask, std::string> create_scheduled_task(
      const quorix_core::bram_tasks::AgentCreateArgs&) override {
    return std::unexpected(std::string(kIdleRuntimeText));
  }
};

// The installed link (never null).
std::shared_ptr<AgentLink> agent_link();
// Installs `link`; nullptr puts the idle stand-in back.
void set_agent_link(std::shared_ptr<AgentLink> link);

}  // namespace quorix_app::commands::assistant
