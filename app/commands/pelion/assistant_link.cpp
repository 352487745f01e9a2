#include "app/commands/pelion/assistant_link.hpp"

#include <memory>
#include <utility>

#include "app/commands/assistant/agent_link.hpp"
#include "app/commands/pelion/active_session.hpp"
#include "app/commands/pelion/questions.hpp"
#include "app/commands/pelion/runtime.hpp"
#include "app/commands/pelion/subagent_task.hpp"
#include "core/bram_history/bram_history.hpp"
#include "core/bram_tasks/store.hpp"
#include "core/bram_tasks/utc_time.hpp"

namespace quorix_app::commands::pelion {

namespace {

namespace pr = runtime;
namespace as = assistant;
using quorix_core::dialog::DialogHandle;

class PelionAssistantLink final : public as::AgentLink {
 public:
  std::expected<std::vector<as::StoredTurn>, std::string> recent_turns(const std::string& session_id,
                                                                       std::size_t limit) override {
    auto turns = quorix_core::bram_history::recent_turns(session_id, static_cast<std::int64_t>(limit));
    if (!turns) return std::unexpected(turns.error().message());
    std::vector<as::StoredTurn> out;
    out.reserve(turns->size());
    for (auto& t : *turns) out.push_back({std::move(t.role), std::move(t.text)});
    return out;
  }

  std::optional<as::ActiveTaskOwner> current_active_owner() override {
    auto owner = pr::current_active_owner();
    if (!owner) return std::nullopt;
    return as::ActiveTaskOwner{owner->first, owner->second};
  }
  std::optional<std::string> current_active_task() override { return pr::current_active_task(); }
  std::optional<std::string> current_session_id() override { return pr::current_session_id(); }
  void rebind_active_dialog(DialogHandle handle) override { pr::rebind_active_dialog(std::move(handle)); }

  boost::asio::awaitable<std::expected<std::string, std::string>> start_task_with_dialog(
      AppHandle app, std::string task, std::string owner, DialogHandle dialog) override {
    auto op = pr::start_task_with_dialog(std::move(app), std::move(task), std::move(owner),
                                         std::optional<DialogHandle>(std::move(dialog)));
    co_return co_await std::move(op);
  }

  as::CancelOutcome cancel_active() override {
    auto sid = pr::current_active_sid();
    if (!sid) return {};
    if (auto cancelled = pr::cancel_task(*sid); !cancelled)
      return {as::CancelOutcome::Kind::Failed, cancelled.error()};
    return {as::CancelOutcome::Kind::Cancelled, *sid};
  }

  std::optional<as::ActiveProgress> query_active_progress() override {
    auto p = pr::query_active_progress();
    if (!p) return std::nullopt;
    return as::ActiveProgress{std::move(p->session_id), std::move(p->task), std::move(p->plan_snapshot),
                              p->awaiting_reply};
  }
  std::optional<std::string> current_active_sid() override { return pr::current_active_sid(); }

  std::expected<void, std::string> answer_question(const std::string& session_id,
                                                   const std::string& option_id) override {
    return pr::answer_question(session_id, option_id);
  }

  std::optional<std::string> reply(const AppHandle& app, const std::string& text) override {
    auto manager = pr::live_manager();
    auto client = manager ? manager->client() : nullptr;
    if (!client) return std::nullopt;
    auto waiting = pr::take_awaiting_reply_session();
    if (!waiting) return std::nullopt;
    pr::spawn_turn(app, std::move(client), waiting->first, text, pr::current_active_dialog());
    return waiting->first;
  }

  std::expected<as::CreatedTask, std::string> create_scheduled_task(
      const quorix_core::bram_tasks::AgentCreateArgs& args) override {
    auto task = quorix_core::bram_tasks::create_from_agent(args);
    if (!task) return std::unexpected(task.error());
    nlohmann::json next = nullptr;
    if (task->next_run_at) next = quorix_core::bram_tasks::format_rfc3339(*task->next_run_at);
    return as::CreatedTask{task->id, task->name, std::move(next)};
  }
};

}  // namespace

void install_assistant_link() { as::set_agent_link(std::make_shared<PelionAssistantLink>()); }

}  // namespace quorix_app::commands::pelion
