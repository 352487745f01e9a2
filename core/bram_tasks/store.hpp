#pragma once
// The task store: the content of `bram_tasks.json`, loaded on first use and written whole
// after every change. Every operation holds the store's lock for its whole length, file
// write included, and hands out copies only. Errors are the texts the front-end shows.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bram_tasks/model.hpp"

namespace quorix_core::bram_tasks {

template <typename T>
using TaskResult = std::expected<T, std::string>;

// HOME, USERPROFILE or "." joined with ".quorix".
std::filesystem::path quorix_root_dir();
std::filesystem::path tasks_file_path();

// Never fails: an absent file is an empty store; a file that is not UTF-8 or does not parse
// is moved aside to "bram_tasks.json.bad" (with a warning) so no save can overwrite it.
BramTasksFile load_from_disk();
// "create quorix dir: …", "serialize: …", "write tmp: …" or "rename: …".
TaskResult<void> save_to_disk(const BramTasksFile& file);

// "cron 表达式非法: …" for a recurring trigger whose expression does not parse.
TaskResult<void> validate_trigger(const TaskTrigger& trigger);
std::optional<UtcTime> compute_next_run(const TaskTrigger& trigger, std::optional<UtcTime> after);
std::string build_prompt(const BramTask& task);

TaskResult<std::vector<BramTask>> list();
TaskResult<std::optional<BramTask>> get(std::string_view id);
TaskResult<BramTask> create(const CreateTaskArgs& args);
// The task built from checked fields (trimmed name, new id, next run), appended and saved.
TaskResult<BramTask> create_new_task(std::string_view name, std::string instruction,
                                     std::vector<std::string> skills, TaskTrigger trigger);
TaskResult<BramTask> update(const UpdateTaskArgs& args);
TaskResult<void> remove(std::string_view id);  // the "delete" operation
TaskResult<BramTask> set_enabled(std::string_view id, bool enabled);
TaskResult<void> mark_run_started(std::string_view task_id, std::string_view session_id, UtcTime started_at);
TaskResult<void> mark_run_finished(std::string_view session_id, RunStatus status, std::string_view summary,
                                   std::optional<std::string> error);
TaskResult<void> mark_spawn_failed(std::string_view task_id, std::string_view error);
std::vector<BramTask> due_tasks(UtcTime now);
void recompute_recurring_next_runs();
// Runs still marked running belong to a process that has ended: closed as failed, with the
// same text as a runtime exit. Called at start-up before the recompute.
void close_orphaned_runs();

// Tasks from the voice assistant's task tool.
TaskResult<std::pair<int, int>> parse_hhmm(std::string_view text);
TaskResult<std::string> weekdays_to_cron(const std::vector<std::uint8_t>& days);
TaskResult<TaskTrigger> agent_trigger_from_args(const AgentCreateArgs& args);
TaskResult<BramTask> create_from_agent(const AgentCreateArgs& args);

inline constexpr std::size_t kMaxRuns = 20;
inline constexpr std::string_view kProcessExitError = "sub-agent 进程退出";

// Tests: forget the loaded store (the next operation loads from the current HOME), and run
// `body` inside the store's lock as an operation would, so a throwing body poisons the store.
void reset_for_testing();
void run_locked_for_testing(const std::function<void(BramTasksFile&)>& body);

}  // namespace quorix_core::bram_tasks
