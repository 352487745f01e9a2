// The agent workspace's task, history and active-task commands.
#include "app/commands/agent_runtime_control.hpp"
#include "app/commands/bram_tasks.hpp"
#include "app/commands/registry.hpp"
#include "core/bram_history/bram_history.hpp"
#include "core/bram_tasks/store.hpp"
#include "core/serde/serde.hpp"
#include "core/text/unicode.hpp"

namespace quorix_app::commands {

namespace {

namespace bt = quorix_core::bram_tasks;
namespace bh = quorix_core::bram_history;
using quorix_core::serde::field;
using quorix_core::serde::record;
using quorix_core::serde::tag;
using quorix_core::serde::to_json_value;

// ---- argument records -------------------------------------------------------

struct TaskIdArgs {
  std::string id;
};
constexpr auto serde_record(tag<TaskIdArgs>) {
  return record<TaskIdArgs>("TaskIdArgs", field("id", &TaskIdArgs::id));
}

struct CreateArgs {
  bt::CreateTaskArgs args;
};
constexpr auto serde_record(tag<CreateArgs>) {
  return record<CreateArgs>("CreateArgs", field("args", &CreateArgs::args));
}

struct UpdateArgs {
  bt::UpdateTaskArgs args;
};
constexpr auto serde_record(tag<UpdateArgs>) {
  return record<UpdateArgs>("UpdateArgs", field("args", &UpdateArgs::args));
}

struct EnableArgs {
  std::string id;
  bool enabled = false;
};
constexpr auto serde_record(tag<EnableArgs>) {
  return record<EnableArgs>("EnableArgs", field("id", &EnableArgs::id),
                            field("enabled", &EnableArgs::enabled));
}

struct LoadArgs {
  std::string session_id;
  std::int64_t limit = 0;
  std::optional<std::int64_t> before_created_at;
  std::optional<std::int64_t> before_id;
};
constexpr auto serde_record(tag<LoadArgs>) {
  return record<LoadArgs>(
      "LoadArgs", field("sessionId", &LoadArgs::session_id), field("limit", &LoadArgs::limit),
      field("beforeCreatedAt", &LoadArgs::before_created_at), field("beforeId", &LoadArgs::before_id));
}

struct AppendArgs {
  bh::BramMessageRecord record;
};
constexpr auto serde_record(tag<AppendArgs>) {
  return record<AppendArgs>("AppendArgs", field("record", &AppendArgs::record));
}

struct SessionArgs {
  std::string session_id;
};
constexpr auto serde_record(tag<SessionArgs>) {
  return record<SessionArgs>("SessionArgs", field("sessionId", &SessionArgs::session_id));
}

struct CreateSessionArgs {
  std::string session_id;
  std::optional<std::string> title;
};
constexpr auto serde_record(tag<CreateSessionArgs>) {
  return record<CreateSessionArgs>("CreateSessionArgs", field("sessionId", &CreateSessionArgs::session_id),
                                   field("title", &CreateSessionArgs::title));
}

struct RenameArgs {
  std::string session_id;
  std::string title;
};
constexpr auto serde_record(tag<RenameArgs>) {
  return record<RenameArgs>("RenameArgs", field("sessionId", &RenameArgs::session_id),
                            field("title", &RenameArgs::title));
}

struct SearchArgs {
  std::string query;
};
constexpr auto serde_record(tag<SearchArgs>) {
  return record<SearchArgs>("SearchArgs", field("query", &SearchArgs::query));
}

// ---- answers ------------------------------------------------------------------

// A task-store result: its JSON (null for none), or its error text unchanged.
template <typename T, typename E>
Outcome answer(const std::expected<T, E>& result) {
  if (!result) {
    if constexpr (std::is_same_v<E, std::string>)
      return std::unexpected(result.error());
    else
      return std::unexpected(result.error().message());
  }
  if constexpr (std::is_void_v<T>)
    return json_answer();
  else
    return json_answer(to_json_value(*result));
}

// A synchronous command whose arguments decode whole into `A` before `op` runs.
template <typename A, typename Op>
void add_command(CommandTable& table, std::string_view name, Op op) {
  table.add_sync(name, [op](CommandContext&, const Args& args) -> Outcome {
    auto decoded = args.decode<A>();
    if (!decoded) return std::unexpected(decoded.error());
    return answer(op(*decoded));
  });
}

AppHandle app_of(const CommandContext& ctx) { return ctx.app ? *ctx.app : AppHandle{}; }

// The task by id, or the text the user reads.
std::expected<bt::BramTask, std::string> existing_task(const std::string& id) {
  auto found = bt::get(id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected("任务不存在: " + id);
  return std::move(**found);
}

boost::asio::awaitable<Outcome> cancel_command(CommandContext&, Payload payload) {
  Args args("bram_tasks_cancel", payload);
  auto id = args.get<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  auto task = existing_task(*id);
  if (!task) co_return std::unexpected(task.error());
  if (!task->last_run || task->last_run->status != bt::RunStatus::Running)
    co_return std::unexpected(std::string("任务当前未在执行"));
  auto control = agent_runtime();
  auto cancel = control->cancel_task(task->last_run->session_id);
  auto cancelled = co_await std::move(cancel);
  co_return answer(cancelled);
}

boost::asio::awaitable<Outcome> run_command(CommandContext& ctx, Payload payload) {
  Args args("bram_tasks_run", payload);
  auto id = args.get<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  auto task = existing_task(*id);
  if (!task) co_return std::unexpected(task.error());
  // Enabled or not, due or not: the user asked for it.
  auto spawn = bram_tasks::spawn_task_run(app_of(ctx), std::move(*task));
  auto run = co_await std::move(spawn);
  co_return answer(run);
}

Outcome active_task(CommandContext&, const Args&) {
  auto owner = agent_runtime()->current_active_owner();
  if (!owner || quorix_core::text::trim(owner->owner).empty()) return json_answer();
  nlohmann::ordered_json out;
  out["session_id"] = owner->owner;
  out["awaiting_reply"] = owner->awaiting_reply;
  return json_answer(std::move(out));
}

}  // namespace

void register_bram_commands(CommandTable& table) {
  add_command<NoArgs>(table, "bram_tasks_list", [](NoArgs) { return bt::list(); });
  add_command<CreateArgs>(table, "bram_tasks_create", [](const CreateArgs& a) { return bt::create(a.args); });
  add_command<UpdateArgs>(table, "bram_tasks_update", [](const UpdateArgs& a) { return bt::update(a.args); });
  add_command<TaskIdArgs>(table, "bram_tasks_delete", [](const TaskIdArgs& a) { return bt::remove(a.id); });
  add_command<EnableArgs>(table, "bram_tasks_set_enabled",
                          [](const EnableArgs& a) { return bt::set_enabled(a.id, a.enabled); });
  table.add_async("bram_tasks_cancel", cancel_command);
  table.add_async("bram_tasks_run", run_command);
  table.add_sync("bram_active_task", active_task);

  add_command<LoadArgs>(table, "bram_history_load", [](const LoadArgs& a) {
    // Paging needs both halves of the cursor; with one missing the newest page comes back.
    std::optional<bh::Cursor> cursor;
    if (a.before_created_at && a.before_id) cursor = bh::Cursor{*a.before_created_at, *a.before_id};
    return bh::load(a.session_id, a.limit, cursor);
  });
  add_command<AppendArgs>(table, "bram_history_append",
                          [](const AppendArgs& a) { return bh::upsert(a.record); });
  add_command<NoArgs>(table, "bram_history_clear", [](NoArgs) { return bh::clear_all(); });
  add_command<NoArgs>(table, "bram_session_list", [](NoArgs) { return bh::list_sessions(); });
  add_command<CreateSessionArgs>(table, "bram_session_create", [](const CreateSessionArgs& a) {
    return bh::create_session(a.session_id, a.title);
  });
  add_command<RenameArgs>(table, "bram_session_rename",
                          [](const RenameArgs& a) { return bh::rename_session(a.session_id, a.title); });
  add_command<SessionArgs>(table, "bram_session_delete",
                           [](const SessionArgs& a) { return bh::delete_session(a.session_id); });
  add_command<SearchArgs>(table, "bram_session_search",
                          [](const SearchArgs& a) { return bh::search_sessions(a.query); });
}

}  // namespace quorix_app::commands
