// The task scheduler, the run listeners and the task commands.
#include "app/commands/bram_tasks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/commands/agent_runtime_control.hpp"
#include "app/commands/registry.hpp"
#include "core/bram_tasks/store.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serde/serde.hpp"
#include "core/text/unicode.hpp"

namespace quorix_app::commands::bram_tasks {

namespace {

namespace bt = quorix_core::bram_tasks;
namespace log = quorix_core::runtime::log;
using quorix_core::serde::field;
using quorix_core::serde::record;
using quorix_core::serde::tag;

constexpr std::string_view kBramTasksLog = "quorix_app::commands::bram_tasks";

struct SubagentDonePayload {
  std::string session_id;
  bool ok = false;
  std::string summary;
  std::optional<std::string> error;
  std::optional<std::string> stop_reason;
};
constexpr auto serde_record(tag<SubagentDonePayload>) {
  using P = SubagentDonePayload;
  return record<P>("SubagentDonePayload", field("session_id", &P::session_id),
                   field("ok", &P::ok).or_default(), field("summary", &P::summary).or_default(),
                   field("error", &P::error), field("stop_reason", &P::stop_reason));
}

struct SubagentSessionPayload {
  std::string session_id;
};
QUORIX_RECORD(SubagentSessionPayload, session_id)

void changed(const AppHandle& app) { app.emit_event(kChangedEvent, nullptr); }

// A listener's handle on the application: it must not own the listener table that owns it.
struct ListenerApp {
  AppHandle base;
  std::weak_ptr<EventListeners> listeners;

  explicit ListenerApp(const AppHandle& app) : base(app), listeners(app.listeners) { base.listeners.reset(); }
  AppHandle get() const {
    AppHandle out = base;
    out.listeners = listeners.lock();
    return out;
  }
};

template <typename Payload, typename OnPayload>
void listen_for(const AppHandle& app, std::string_view event, OnPayload on_payload) {
  app.listen(event, [handle = ListenerApp(app), on_payload](const nlohmann::json& payload) {
    // A payload that does not fit is dropped without a word.
    auto decoded = quorix_core::serde::from_json_value<Payload>(payload);
    if (decoded) on_payload(handle.get(), *decoded);
  });
}

void handle_failed_start(const AppHandle& app, const std::string& task_id, const std::string& error) {
  if (error.starts_with("busy:")) {
    log::debug(kBramTasksLog, "bram_tasks scheduler: pelion busy, defer {}", task_id);
    return;
  }
  log::warn(kBramTasksLog, "bram_tasks scheduler: spawn {} failed: {}", task_id, error);
  (void)bt::mark_spawn_failed(task_id, error);
  changed(app);
}

// The task whose run of `session_id` is still open.
std::optional<bt::BramTask> running_task_of(std::string_view session_id) {
  auto tasks = bt::list();
  if (!tasks) return std::nullopt;
  for (auto& t : *tasks)
    if (t.last_run && t.last_run->session_id == session_id && t.last_run->status == bt::RunStatus::Running)
      return std::move(t);
  return std::nullopt;
}

}  // namespace

void finalize_run(const AppHandle& app, std::string_view session_id, bt::RunStatus status,
                  std::string_view summary, std::optional<std::string> error) {
  (void)bt::mark_run_finished(session_id, status, summary, std::move(error));
  changed(app);
}

boost::asio::awaitable<std::expected<std::string, std::string>> spawn_task_run(AppHandle app,
                                                                               bt::BramTask task) {
  std::string prompt = bt::build_prompt(task);
  auto control = agent_runtime();
  // Named locals, not temporaries inside the co_await: g++ 12 destroys such temporaries twice.
  // Nobody watches a task's run, whether the scheduler or the user started it: its questions
  // are settled by the task's grant.
  auto start = control->start_task(std::move(prompt), RunPermissions{true, task.standing_grant});
  auto started = co_await std::move(start);
  if (!started) co_return std::unexpected(started.error());
  if (auto marked = bt::mark_run_started(task.id, *started, bt::utc_now()); !marked)
    co_return std::unexpected(marked.error());
  changed(app);
  co_return *started;
}

boost::asio::awaitable<void> scheduler_loop(AppHandle app, SchedulerSettings settings) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto due = bt::due_tasks(bt::utc_now());
    for (auto& task : due) {
      const std::string id = task.id;
      auto spawn = spawn_task_run(app, std::move(task));
      auto run = co_await std::move(spawn);
      if (!run) handle_failed_start(app, id, run.error());
    }
    deadline += settings.period;
  }
}

void init(const AppHandle& app) {
  (void)bt::list();
  bt::close_orphaned_runs();
  bt::recompute_recurring_next_runs();
  listen_for<SubagentDonePayload>(app, "subagent:done", [](const AppHandle& a, const SubagentDonePayload& p) {
    // A cancelled turn ends "ok" too, but the user stopped it: it is no success.
    const auto status = !p.ok                          ? bt::RunStatus::Failed
                        : p.stop_reason == "Cancelled" ? bt::RunStatus::Cancelled
                                                       : bt::RunStatus::Success;
    // Nobody was there to give the permission: the failure must reach the user by itself.
    std::optional<bt::BramTask> needs_permission;
    if (!p.ok && p.error && p.error->starts_with(kPermissionNeeded))
      needs_permission = running_task_of(p.session_id);
    finalize_run(a, p.session_id, status, p.summary, p.error);
    if (needs_permission)
      a.emit_event(kPermissionNeededEvent, nlohmann::json{{"task_id", needs_permission->id},
                                                          {"name", needs_permission->name},
                                                          {"error", *p.error}});
  });
  listen_for<SubagentSessionPayload>(
      app, "subagent:exit", [](const AppHandle& a, const SubagentSessionPayload& p) {
        finalize_run(a, p.session_id, bt::RunStatus::Failed, "", std::string(bt::kProcessExitError));
      });
  // A turn that ends waiting for a reply has done its work; left open, the task would never be due again.
  listen_for<SubagentDonePayload>(
      app, "subagent:turn-ended", [](const AppHandle& a, const SubagentDonePayload& p) {
        finalize_run(a, p.session_id, bt::RunStatus::Success, p.summary, std::nullopt);
      });
}

void start_scheduler(const AppHandle& app, quorix_core::runtime::Runtime& runtime,
                     SchedulerSettings settings) {
  auto loop = scheduler_loop(app, settings);
  runtime.spawn(std::move(loop), "bram-tasks-scheduler");
}

}  // namespace quorix_app::commands::bram_tasks
