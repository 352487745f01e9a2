#pragma once
// Scheduled agent tasks in the running application: the start-up wiring, the scheduler that
// starts due tasks, the listeners that close runs when their sub-agent session ends, and the
// task commands (registered by register_bram_commands).
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/framework/app_handle.hpp"
#include "core/bram_tasks/model.hpp"

namespace quorix_core::runtime {
class Runtime;
}

namespace quorix_app::commands::bram_tasks {

inline constexpr std::string_view kChangedEvent = "bram_tasks:changed";
// A task's run ended failed because a step needed a permission nobody gave; the pages tell the
// user with a notification. Payload: {"task_id", "name", "error"}.
inline constexpr std::string_view kPermissionNeededEvent = "bram_tasks:permission-needed";

struct SchedulerSettings {
  std::chrono::steady_clock::duration period = std::chrono::seconds(15);
};

// Once at start-up: loads the store, closes runs a previous process left running, recomputes
// recurring tasks and registers the end listeners on `app`.
void init(const AppHandle& app);

// Starts the scheduler on `runtime`, once per start, after the start-up has mended what an
// earlier process left running: its first check comes at once and may start a task.
void start_scheduler(const AppHandle& app, quorix_core::runtime::Runtime& runtime,
                     SchedulerSettings settings = {});

// Checks for due tasks at once and then every period; a check that overruns is followed by
// the missed ones back to back. Never ends.
boost::asio::awaitable<void> scheduler_loop(AppHandle app, SchedulerSettings settings);

// Starts a run of `task` and records it: the new session id, or the error text of the start
// ("busy:…" when another task runs) or of the bookkeeping.
boost::asio::awaitable<std::expected<std::string, std::string>> spawn_task_run(
    AppHandle app, quorix_core::bram_tasks::BramTask task);

// Records the end of the session's run (if a task owns it) and tells the pages.
void finalize_run(const AppHandle& app, std::string_view session_id,
                  quorix_core::bram_tasks::RunStatus status, std::string_view summary,
                  std::optional<std::string> error);

}  // namespace quorix_app::commands::bram_tasks
