#pragma once
// The progress dispatcher of one sub-agent session: reads the protocol client's broadcast and
// turns the updates of its own session into front-end events, the trace of the current turn,
// the plan snapshot, the parts list (text and tool parts) and throttled streaming snapshots of
// the session's history record. When the agent process exits it reports that and ends.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/commands/pelion/active_session.hpp"
#include "app/commands/pelion/task_handle.hpp"
#include "app/framework/app_handle.hpp"
#include "core/acp/client.hpp"
#include "core/dialog/dialog_handle.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/notifier.hpp"

namespace quorix_app::commands::pelion::runtime::dispatcher {

inline constexpr std::string_view kUpdateEvent = "subagent:update";
inline constexpr std::string_view kExitEvent = "subagent:exit";

using EventReceiver = quorix_core::runtime::broadcast::Receiver<quorix_core::acp::AcpEvent>;

// How far a dispatcher has got: the broadcast position up to which it has handled every item
// completely, and whether it has ended. A turn reads this to know the dispatcher has applied
// every update the agent sent before its answer.
class Progress {
 public:
  std::uint64_t handled() const;
  bool ended() const;
  void set_handled(std::uint64_t position);
  void end();
  // True once `handled() >= position` or the dispatcher ended; false when `limit` passed first.
  boost::asio::awaitable<bool> wait_for(std::uint64_t position, std::chrono::steady_clock::duration limit);

  // When the dispatcher was started: the time of the session's first snapshot.
  std::chrono::steady_clock::time_point started_at;

 private:
  mutable std::mutex mutex_;
  std::uint64_t handled_ = 0;
  bool ended_ = false;
  std::shared_ptr<quorix_core::runtime::Notifier> changed_ = quorix_core::runtime::Notifier::create();
};

struct Started {
  TaskHandle handle;
  std::shared_ptr<Progress> progress;
};

// Starts the dispatcher of `session_id` on the application runtime. `own_dialog` is the voice
// dialog the task was started for; the exit notice goes to it when the active session is no
// longer this one.
Started start(AppHandle app, std::string session_id, EventReceiver events, SummaryBuf summary,
              PlanSnapshot plan, PartsList parts,
              std::optional<quorix_core::dialog::DialogHandle> own_dialog = std::nullopt);

// The task body (start() runs it); returns when the process exits, the channel closes or the
// task is aborted.
boost::asio::awaitable<void> run(AppHandle app, std::string session_id, EventReceiver events,
                                 SummaryBuf summary, PlanSnapshot plan, PartsList parts,
                                 std::shared_ptr<Progress> progress,
                                 std::optional<quorix_core::dialog::DialogHandle> own_dialog);

// The progress of the latest dispatcher started for the session; none once it has ended.
std::shared_ptr<Progress> progress_of(const std::string& session_id);

std::optional<std::string> trace_line_for(const quorix_core::acp::SessionUpdate& update);
std::optional<std::string> plan_snapshot_for(const quorix_core::acp::SessionUpdate& update);
void accumulate_part(std::vector<nlohmann::json>& parts, const quorix_core::acp::SessionUpdate& update);
void upsert_tool_part(std::vector<nlohmann::json>& parts, const std::string& tool_call_id,
                      const std::optional<std::string>& title, const std::optional<std::string>& state,
                      const std::optional<nlohmann::json>& raw_input,
                      const std::optional<nlohmann::json>& raw_output);
nlohmann::ordered_json build_update_payload(const std::string& session_id,
                                            const quorix_core::acp::SessionUpdate& update);
std::string text_of(const quorix_core::acp::ContentBlock& content);

// "Some(1)" or "None", as the exit notice and its log line show an optional value.
std::string optional_form(const std::optional<std::int32_t>& value);

}  // namespace quorix_app::commands::pelion::runtime::dispatcher
