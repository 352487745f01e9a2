#pragma once
// The one sub-agent session of the process, from the claim of a task start until its last turn
// ends, its reply window expires, a newer task evicts it or a caller clears it. A session whose
// turn ended normally waits in a reply window, during which it counts as idle.
//
// Every operation holds the slot's lock only for a few copies; results are copies or new
// references to the shared values, and session-keyed operations act only on the session whose
// id equals the argument byte for byte.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/agent_runtime_control.hpp"
#include "app/commands/pelion/task_handle.hpp"
#include "app/framework/app_handle.hpp"
#include "core/acp/schema.hpp"
#include "core/dialog/dialog_handle.hpp"
#include "core/runtime/oneshot.hpp"

namespace quorix_app::commands::pelion::runtime {

inline constexpr std::string_view kReplyWindowExpiredEvent = "subagent:reply-window-expired";

// A value shared between the slot and the progress dispatcher, with a lock of its own.
template <class T>
struct Shared {
  std::mutex mutex;
  T value{};
};
using SummaryBuf = std::shared_ptr<Shared<std::string>>;
using PlanSnapshot = std::shared_ptr<Shared<std::optional<std::string>>>;
using PartsList = std::shared_ptr<Shared<std::vector<nlohmann::json>>>;

struct PendingQuestion {
  std::vector<quorix_core::acp::PermissionOption> options;
  TaskHandle timeout_task;
  std::uint64_t question_id = 0;
  // Dropping it unanswered reads as cancelled on the waiting side.
  std::shared_ptr<quorix_core::runtime::oneshot::Sender<quorix_core::acp::RequestPermissionResponse>>
      responder;

  // Sends the cancelled outcome (a receiver that is gone is ignored).
  void answer_cancelled() const;
};

struct ReplyWindow {
  TaskHandle timer;
  std::uint64_t window_id = 0;
};

struct ActiveSession {
  std::string session_id;
  std::string owner;
  std::string task;
  std::optional<PendingQuestion> pending_question;
  SummaryBuf summary_buf;
  PlanSnapshot plan_snapshot;
  PartsList parts;
  std::optional<quorix_core::dialog::DialogHandle> dialog;
  std::optional<ReplyWindow> reply_window;
  std::optional<TaskHandle> dispatcher;
  RunPermissions permissions;
  // Set when the run must end failed whatever the agent answers (a question of an unattended
  // run that nobody answered).
  std::optional<std::string> failure;
};

struct ActiveProgress {
  std::string session_id;
  std::string task;
  std::optional<std::string> plan_snapshot;
  bool awaiting_reply = false;
};

struct BusySession {
  std::string session_id;
  std::string task;
  bool operator==(const BusySession&) const = default;
};

// None when claimed; the running session when busy. A session waiting in its reply window is
// evicted silently (its question answered cancelled).
std::optional<BusySession> try_acquire_active(std::string session_id, std::string owner, std::string task,
                                              std::optional<quorix_core::dialog::DialogHandle> dialog,
                                              SummaryBuf summary_buf, PlanSnapshot plan_snapshot,
                                              PartsList parts, RunPermissions permissions = {});
void clear_active(const std::string& session_id);
bool enter_reply_window(const AppHandle& app, const std::string& session_id);
bool expire_reply_window(const std::string& session_id, std::uint64_t window_id);
std::optional<std::pair<std::string, SummaryBuf>> take_awaiting_reply_session();
std::optional<BusySession> peek_busy();
std::optional<std::string> current_session_id();
std::optional<std::string> current_active_sid();
std::optional<std::string> current_active_task();
std::optional<std::pair<std::string, bool>> current_active_owner();
std::optional<quorix_core::dialog::DialogHandle> current_active_dialog();
void rebind_active_dialog(quorix_core::dialog::DialogHandle handle);
std::optional<ActiveProgress> query_active_progress();
std::optional<SummaryBuf> current_summary_buf(const std::string& session_id);
std::optional<std::pair<PartsList, std::string>> current_parts_and_owner(const std::string& session_id);
std::optional<PlanSnapshot> current_plan_snapshot(const std::string& session_id);
void set_dispatcher_handle(const std::string& session_id, TaskHandle handle);

// ---- for the permission questions -------------------------------------------------

enum class RegisterResult { Ok, NoSession, Mismatch, AlreadyPending };
struct SessionDialog {
  std::optional<quorix_core::dialog::DialogHandle> dialog;
  RunPermissions permissions;
};
// The active session's id (none when idle), a copy of its dialog handle and its permissions.
std::optional<std::pair<std::string, SessionDialog>> active_id_and_dialog();
// Stores the question in the session; on failure the question is handed back in `question`.
// `active_id` receives the active session's id for the mismatch text.
RegisterResult register_pending(const std::string& session_id, std::optional<PendingQuestion>& question,
                                std::string& active_id);
// Takes the session's pending question out (matching `question_id` when given).
std::optional<PendingQuestion> take_pending(const std::string& session_id,
                                            std::optional<std::uint64_t> question_id);

// Marks the session's run to end failed with `reason` (the first reason stays); false when
// the session is not the active one.
bool fail_active_run(const std::string& session_id, std::string reason);
// The failure the session's run must end with, taken out of the session.
std::optional<std::string> take_run_failure(const std::string& session_id);

// Empties the slot without any side effect on its tasks (tests start from a clean process state).
void reset_active_session_for_testing();

}  // namespace quorix_app::commands::pelion::runtime
