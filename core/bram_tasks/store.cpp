#include "core/bram_tasks/store.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <fmt/format.h>

#include "core/bram_tasks/cron.hpp"
#include "core/runtime/agent_home.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/logging.hpp"
#include "core/serde/serde.hpp"
#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"

namespace quorix_core::bram_tasks {

namespace {

constexpr std::string_view kStoreLog = "quorix_core::bram_tasks";
constexpr std::string_view kPoisoned = "store poisoned: poisoned lock: another task failed inside";

struct Store {
  std::mutex mutex;
  std::optional<BramTasksFile> file;
  bool poisoned = false;
};

Store& store() {
  static Store* s = new Store;  // lives to the end of the process, past static destructors
  return *s;
}

// Runs `body` on the loaded store under its lock; none when the store is poisoned. An
// exception leaving `body` poisons the store for the rest of the process.
template <typename F>
auto guarded(F&& body) -> std::optional<std::invoke_result_t<F, BramTasksFile&>> {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  if (s.poisoned) return std::nullopt;
  try {
    if (!s.file) s.file = load_from_disk();
    return body(*s.file);
  } catch (...) {
    s.poisoned = true;
    throw;
  }
}

// The operations that answer with a result: a poisoned store is their error text.
template <typename F>
auto with_store(F&& body) -> std::invoke_result_t<F, BramTasksFile&> {
  auto out = guarded(std::forward<F>(body));
  if (!out) return std::unexpected(std::string(kPoisoned));
  return std::move(*out);
}

// Saves a change; when the save fails the store goes back to `before`, so an error means
// nothing changed and a retry cannot duplicate anything.
TaskResult<void> save_or_restore(BramTasksFile& file, BramTasksFile before) {
  auto saved = save_to_disk(file);
  if (!saved) file = std::move(before);
  return saved;
}

BramTask* find(BramTasksFile& file, std::string_view id) {
  for (auto& t : file.tasks)
    if (t.id == id) return &t;
  return nullptr;
}

std::string not_found(std::string_view id) { return fmt::format("任务不存在: {}", id); }

std::string new_task_id() {
  thread_local boost::uuids::random_generator generator;
  const boost::uuids::uuid u = generator();
  std::string out = "tsk_";
  for (auto byte : u) out += fmt::format("{:02x}", static_cast<unsigned>(byte));
  return out;
}

std::optional<UtcTime> last_start(const BramTask& t) {
  if (t.last_run) return t.last_run->started_at;
  return std::nullopt;
}

void push_run(BramTask& t, RunRecord run) {
  t.runs.insert(t.runs.begin(), std::move(run));
  if (t.runs.size() > kMaxRuns) t.runs.resize(kMaxRuns);
}

TaskResult<void> check_fields(std::string_view name, std::string_view instruction,
                              const TaskTrigger& trigger) {
  if (text::trim(name).empty()) return std::unexpected(std::string("任务名称不能为空"));
  if (text::trim(instruction).empty()) return std::unexpected(std::string("任务指令不能为空"));
  return validate_trigger(trigger);
}

BramTask new_task(std::string_view name, std::string instruction, std::vector<std::string> skills,
                  TaskTrigger trigger) {
  const UtcTime now = utc_now();
  BramTask t;
  t.id = new_task_id();
  t.name = std::string(text::trim(name));
  t.instruction = std::move(instruction);
  t.skill_slugs = std::move(skills);
  t.trigger = std::move(trigger);
  t.enabled = true;
  t.created_at = now;
  t.updated_at = now;
  t.next_run_at = compute_next_run(t.trigger, std::nullopt);
  return t;
}

TaskResult<BramTask> append(BramTask task) {
  return with_store([&](BramTasksFile& file) -> TaskResult<BramTask> {
    BramTasksFile before = file;
    file.tasks.push_back(task);
    if (auto saved = save_or_restore(file, std::move(before)); !saved) return std::unexpected(saved.error());
    return task;
  });
}

// Moves an unreadable tasks file aside so that the first save cannot destroy its tasks.
void keep_bad_file(const std::filesystem::path& path) {
  auto bad = path;
  bad += ".bad";
  std::error_code ec;
  std::filesystem::rename(path, bad, ec);
  if (ec)
    runtime::log::warn(kStoreLog, "bram_tasks: could not keep {} as {}: {}", path.string(), bad.string(),
                       runtime::os_error_text(ec));
  else
    runtime::log::warn(kStoreLog, "bram_tasks: kept the unreadable tasks file as {}", bad.string());
}

}  // namespace

std::filesystem::path quorix_root_dir() { return runtime::quorix_root_dir(); }
std::filesystem::path tasks_file_path() { return quorix_root_dir() / "bram_tasks.json"; }

BramTasksFile load_from_disk() {
  const auto path = tasks_file_path();
  auto text = runtime::read_regular_file(path);
  if (!text) return {};
  if (!text::is_valid_utf8(*text)) {
    runtime::log::warn(kStoreLog, "bram_tasks: {} is not valid UTF-8; starting empty", path.string());
    keep_bad_file(path);
    return {};
  }
  auto parsed = serde::from_json<BramTasksFile>(*text);
  if (!parsed) {
    runtime::log::warn(kStoreLog, "bram_tasks: parse {} failed: {}; starting empty", path.string(),
                       parsed.error().message());
    keep_bad_file(path);
    return {};
  }
  return std::move(*parsed);
}

TaskResult<void> save_to_disk(const BramTasksFile& file) {
  const auto dir = quorix_root_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create quorix dir: {}", runtime::os_error_text(ec)));
  std::string text;
  try {
    text = serde::to_json(file, 2);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("serialize: {}", e.what()));
  }
  auto written = runtime::write_file_atomic_steps(dir / "bram_tasks.json", text, {.mode = 0600});
  if (!written) {
    const auto& f = written.error();
    return std::unexpected(fmt::format("{}: {}",
                                       f.step == runtime::AtomicWriteStep::WriteTemp ? "write tmp" : "rename",
                                       runtime::os_error_text(f.code)));
  }
  return {};
}

TaskResult<void> validate_trigger(const TaskTrigger& trigger) {
  if (trigger.kind != TaskTrigger::Kind::Recurring) return {};
  auto parsed = CronSchedule::parse(trigger.cron);
  if (!parsed) return std::unexpected(fmt::format("cron 表达式非法: {}", parsed.error()));
  return {};
}

std::optional<UtcTime> compute_next_run(const TaskTrigger& trigger, std::optional<UtcTime> after) {
  switch (trigger.kind) {
    case TaskTrigger::Kind::Manual:
      return std::nullopt;
    case TaskTrigger::Kind::Once:
      if (!after || *after < trigger.at) return trigger.at;
      return std::nullopt;
    case TaskTrigger::Kind::Recurring: {
      auto schedule = CronSchedule::parse(trigger.cron);
      if (!schedule) return std::nullopt;
      return schedule->next_after(after.value_or(utc_now()));
    }
  }
  return std::nullopt;
}

std::string build_prompt(const BramTask& task) {
  if (task.skill_slugs.empty()) return task.instruction;
  return fmt::format("可优先考虑以下技能完成本任务（不强制）：{}\n\n{}", fmt::join(task.skill_slugs, ", "),
                     task.instruction);
}

TaskResult<std::vector<BramTask>> list() {
  return with_store([](BramTasksFile& file) -> TaskResult<std::vector<BramTask>> { return file.tasks; });
}

TaskResult<std::optional<BramTask>> get(std::string_view id) {
  return with_store([&](BramTasksFile& file) -> TaskResult<std::optional<BramTask>> {
    if (auto* t = find(file, id)) return std::optional<BramTask>(*t);
    return std::optional<BramTask>();
  });
}

TaskResult<BramTask> create(const CreateTaskArgs& args) {
  if (auto ok = check_fields(args.name, args.instruction, args.trigger); !ok)
    return std::unexpected(ok.error());
  auto task = new_task(args.name, args.instruction, args.skill_slugs, args.trigger);
  task.standing_grant = args.standing_grant;
  return append(std::move(task));
}

TaskResult<BramTask> create_new_task(std::string_view name, std::string instruction,
                                     std::vector<std::string> skills, TaskTrigger trigger) {
  return append(new_task(name, std::move(instruction), std::move(skills), std::move(trigger)));
}

TaskResult<BramTask> update(const UpdateTaskArgs& args) {
  if (auto ok = check_fields(args.name, args.instruction, args.trigger); !ok)
    return std::unexpected(ok.error());
  return with_store([&](BramTasksFile& file) -> TaskResult<BramTask> {
    BramTasksFile before = file;
    BramTask* t = find(file, args.id);
    if (!t) return std::unexpected(not_found(args.id));
    t->name = std::string(text::trim(args.name));
    t->instruction = args.instruction;
    t->skill_slugs = args.skill_slugs;
    t->trigger = args.trigger;
    t->standing_grant = args.standing_grant;
    t->updated_at = utc_now();
    t->next_run_at = compute_next_run(t->trigger, last_start(*t));
    BramTask out = *t;
    if (auto saved = save_or_restore(file, std::move(before)); !saved) return std::unexpected(saved.error());
    return out;
  });
}

TaskResult<void> remove(std::string_view id) {
  return with_store([&](BramTasksFile& file) -> TaskResult<void> {
    BramTasksFile before = file;
    const auto removed = std::erase_if(file.tasks, [&](const BramTask& t) { return t.id == id; });
    if (removed == 0) return std::unexpected(not_found(id));
    return save_or_restore(file, std::move(before));
  });
}

TaskResult<BramTask> set_enabled(std::string_view id, bool enabled) {
  return with_store([&](BramTasksFile& file) -> TaskResult<BramTask> {
    BramTasksFile before = file;
    BramTask* t = find(file, id);
    if (!t) return std::unexpected(not_found(id));
    t->enabled = enabled;
    t->updated_at = utc_now();
    t->next_run_at = enabled ? compute_next_run(t->trigger, last_start(*t)) : std::nullopt;
    BramTask out = *t;
    if (auto saved = save_or_restore(file, std::move(before)); !saved) return std::unexpected(saved.error());
    return out;
  });
}

TaskResult<void> mark_run_started(std::string_view task_id, std::string_view session_id, UtcTime started_at) {
  return with_store([&](BramTasksFile& file) -> TaskResult<void> {
    if (BramTask* t = find(file, task_id)) {
      t->last_run = RunRecord{std::string(session_id), started_at, std::nullopt, RunStatus::Running, {}, {}};
      t->next_run_at = t->trigger.kind == TaskTrigger::Kind::Recurring
                           ? compute_next_run(t->trigger, utc_now())
                           : std::nullopt;
    }
    return save_to_disk(file);
  });
}

TaskResult<void> mark_run_finished(std::string_view session_id, RunStatus status, std::string_view summary,
                                   std::optional<std::string> error) {
  return with_store([&](BramTasksFile& file) -> TaskResult<void> {
    const UtcTime now = utc_now();
    for (auto& t : file.tasks) {
      if (!t.last_run || t.last_run->session_id != session_id || t.last_run->status != RunStatus::Running)
        continue;
      t.last_run->status = status;
      t.last_run->ended_at = now;
      t.last_run->summary = std::string(summary);
      t.last_run->error = error;
      push_run(t, *t.last_run);
    }
    return save_to_disk(file);
  });
}

TaskResult<void> mark_spawn_failed(std::string_view task_id, std::string_view error) {
  return with_store([&](BramTasksFile& file) -> TaskResult<void> {
    if (BramTask* t = find(file, task_id)) {
      const UtcTime now = utc_now();
      const auto millis = std::chrono::floor<std::chrono::milliseconds>(now).time_since_epoch().count();
      RunRecord failed{
          fmt::format("local-fail-{}", millis), now, now, RunStatus::Failed, {}, std::string(error)};
      push_run(*t, failed);
      t->last_run = std::move(failed);
      switch (t->trigger.kind) {
        case TaskTrigger::Kind::Once:
          t->next_run_at.reset();
          break;
        case TaskTrigger::Kind::Recurring:
          // Retrying the passed match every tick would only pile up failed records: wait for the next one.
          t->next_run_at = compute_next_run(t->trigger, now);
          break;
        case TaskTrigger::Kind::Manual:
          break;
      }
    }
    return save_to_disk(file);
  });
}

std::vector<BramTask> due_tasks(UtcTime now) {
  auto due = guarded([&](BramTasksFile& file) {
    std::vector<BramTask> out;
    for (const auto& t : file.tasks) {
      if (!t.enabled || !t.next_run_at || *t.next_run_at > now) continue;
      if (t.last_run && t.last_run->status == RunStatus::Running) continue;
      out.push_back(t);
    }
    return out;
  });
  return due ? std::move(*due) : std::vector<BramTask>{};
}

void recompute_recurring_next_runs() {
  guarded([](BramTasksFile& file) {
    for (auto& t : file.tasks)
      if (t.enabled && t.trigger.kind == TaskTrigger::Kind::Recurring)
        t.next_run_at = compute_next_run(t.trigger, last_start(t));
    (void)save_to_disk(file);
    return 0;
  });
}

void close_orphaned_runs() {
  guarded([](BramTasksFile& file) {
    const UtcTime now = utc_now();
    std::size_t closed = 0;
    for (auto& t : file.tasks) {
      if (!t.last_run || t.last_run->status != RunStatus::Running) continue;
      t.last_run->status = RunStatus::Failed;
      t.last_run->ended_at = now;
      t.last_run->error = std::string(kProcessExitError);
      push_run(t, *t.last_run);
      ++closed;
    }
    if (closed > 0) {
      (void)save_to_disk(file);
      runtime::log::info(kStoreLog, "bram_tasks: closed {} run(s) an earlier process left running", closed);
    }
    return 0;
  });
}

void reset_for_testing() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.file.reset();
  s.poisoned = false;
}

void run_locked_for_testing(const std::function<void(BramTasksFile&)>& body) {
  guarded([&](BramTasksFile& file) {
    body(file);
    return 0;
  });
}

}  // namespace quorix_core::bram_tasks
