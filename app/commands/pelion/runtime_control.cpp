#include "app/commands/pelion/runtime_control.hpp"

#include "app/commands/agent_runtime_control.hpp"
#include "app/commands/pelion/active_session.hpp"
#include "app/commands/pelion/assistant_link.hpp"
#include "app/commands/pelion/runtime.hpp"
#include "app/commands/pelion/subagent_task.hpp"
#include "core/runtime/runtime.hpp"

namespace quorix_app::commands::pelion {

namespace {

namespace pr = runtime;

class PelionRuntimeControl final : public AgentRuntimeControl {
 public:
  explicit PelionRuntimeControl(AppHandle app) : app_(std::move(app)) {}

  boost::asio::awaitable<std::expected<std::string, std::string>> start_task(
      std::string prompt, RunPermissions permissions) override {
    auto op = pr::start_task(app_, std::move(prompt), permissions);
    co_return co_await std::move(op);
  }

  boost::asio::awaitable<std::expected<void, std::string>> cancel_task(std::string session_id) override {
    co_return pr::cancel_task(session_id);
  }

  void restart() override {
    quorix_core::runtime::app_runtime().spawn(pr::restart_pelion(), "pelion-restart");
  }

  std::optional<ActiveOwner> current_active_owner() override {
    auto owner = pr::current_active_owner();
    if (!owner) return std::nullopt;
    return ActiveOwner{owner->first, owner->second};
  }

 private:
  AppHandle app_;
};

}  // namespace

void install_runtime_control(const AppHandle& app) {
  set_agent_runtime(std::make_shared<PelionRuntimeControl>(app));
  install_assistant_link();
}

}  // namespace quorix_app::commands::pelion
