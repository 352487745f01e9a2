#pragma once
// Sub-agent tasks: the start of a task (one protocol session of the agent runtime, claimed in
// the active-session slot, with its progress dispatcher), its turns, each ending in a summary,
// a front-end event, a history record and, for a task of a voice dialog, an injection into that
// dialog; the cancel operation and the voice assistant's spawn step.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/commands/pelion/active_session.hpp"
#include "app/framework/app_handle.hpp"
#include "core/acp/client.hpp"
#include "core/context/context.hpp"
#include "core/conversation/user_context.hpp"
#include "core/dialog/dialog_handle.hpp"

namespace quorix_app::commands::pelion::runtime {

inline constexpr std::string_view kTurnEndedEvent = "subagent:turn-ended";
inline constexpr std::string_view kDoneEvent = "subagent:done";
inline constexpr std::string_view kSpawnToolName = "spawn_local_agent";

using StartResult = std::expected<std::string, std::string>;

// Starts a task for `owner` (empty: no history records) and `dialog` (the voice dialog that
// hears its outcome): the new session id, or "busy:<running session id>", the runtime start's
// error, "pelion client not ready" or "new_session failed: …". `permissions` say how its
// permission questions are settled.
boost::asio::awaitable<StartResult> start_task_with_dialog(
    AppHandle app, std::string task, std::string owner,
    std::optional<quorix_core::dialog::DialogHandle> dialog, RunPermissions permissions = {});
// A task with no owner and no dialog (front-end commands, scheduled runs).
boost::asio::awaitable<StartResult> start_task(AppHandle app, std::string task,
                                               RunPermissions permissions = {});

// The focused application, its window title and selected text; empty when nothing is focused.
quorix_core::conversation::UserContextBundle capture_focus_bundle();

// Runs one turn of `session_id` with `prompt` in a task of its own.
void spawn_turn(AppHandle app, std::shared_ptr<quorix_core::acp::AcpClient> client, std::string session_id,
                std::string prompt, std::optional<quorix_core::dialog::DialogHandle> dialog);

// The turn's summary from the trace (cut to 800 characters) and the last text part.
std::string compose_done_summary(std::string_view trace, std::optional<std::string_view> last);
// The trimmed text of the last text part, when it is non-empty.
std::optional<std::string> last_text_part(const PartsList& parts);

// Sends "session/cancel" for the session: nothing, or "pelion not started", "pelion client not
// ready", "cancel failed: …".
std::expected<void, std::string> cancel_task(const std::string& session_id);

// Replaces the desktop read behind capture_focus_bundle (nullptr restores it), so tests can
// present a focused application on a display-less machine.
using FocusReader = std::function<std::optional<quorix_core::context::AppContext>()>;
void set_focus_reader_for_testing(FocusReader reader);

}  // namespace quorix_app::commands::pelion::runtime
