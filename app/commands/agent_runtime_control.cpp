#include "app/commands/agent_runtime_control.hpp"

#include <mutex>

namespace quorix_app::commands {

namespace {

class NotStarted final : public AgentRuntimeControl {
 public:
  boost::asio::awaitable<std::expected<std::string, std::string>> start_task(std::string,
                                                                             RunPermissions) override {
    co_return std::unexpected(std::string("pelion not started"));
  }
  boost::asio::awaitable<std::expected<void, std::string>> cancel_task(std::string) override {
    co_return std::unexpected(std::string("pelion not started"));
  }
  void restart() override {}
  std::optional<ActiveOwner> current_active_owner() override { return std::nullopt; }
};

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<AgentRuntimeControl>& slot() {
  static std::shared_ptr<AgentRuntimeControl> installed = std::make_shared<NotStarted>();
  return installed;
}

}  // namespace

std::shared_ptr<AgentRuntimeControl> agent_runtime() {
  std::lock_guard lock(slot_mutex());
  return slot();
}

void set_agent_runtime(std::shared_ptr<AgentRuntimeControl> control) {
  std::lock_guard lock(slot_mutex());
  slot() = control ? std::move(control) : std::make_shared<NotStarted>();
}

}  // namespace quorix_app::commands
