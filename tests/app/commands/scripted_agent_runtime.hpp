#pragma once
// A scripted agent runtime for the task scheduler and commands: it holds one active session
// like the real slot (a start while one is active answers "busy:<id>"), can be told to fail
// starts with a text, and records every prompt, its permissions and every cancel.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/agent_runtime_control.hpp"
#include "tests/support/bounded_wait.hpp"

namespace quorix_test {

class ScriptedAgentRuntime final : public quorix_app::commands::AgentRuntimeControl {
 public:
  boost::asio::awaitable<std::expected<std::string, std::string>> start_task(
      std::string prompt, quorix_app::commands::RunPermissions permissions) override {
    std::lock_guard lock(mutex_);
    attempts_.push_back(prompt);
    permissions_.push_back(permissions);
    changed_.notify_all();
    if (fail_with_) co_return std::unexpected(*fail_with_);
    if (active_) co_return std::unexpected("busy:" + *active_);
    active_ = "sess-" + std::to_string(++started_);
    prompts_.push_back(std::move(prompt));
    co_return *active_;
  }
  boost::asio::awaitable<std::expected<void, std::string>> cancel_task(std::string session_id) override {
    std::lock_guard lock(mutex_);
    cancels_.push_back(std::move(session_id));
    co_return std::expected<void, std::string>();
  }
  void restart() override {}
  std::optional<quorix_app::commands::ActiveOwner> current_active_owner() override {
    std::lock_guard lock(mutex_);
    return owner_;
  }

  void fail_starts_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    fail_with_ = std::move(text);
  }
  // The active session ends (the slot is free again).
  void end_active() {
    std::lock_guard lock(mutex_);
    active_.reset();
  }
  void set_owner(std::optional<quorix_app::commands::ActiveOwner> owner) {
    std::lock_guard lock(mutex_);
    owner_ = std::move(owner);
  }
  std::vector<std::string> prompts() {
    std::lock_guard lock(mutex_);
    return prompts_;
  }
  // How each attempted start was to settle its permission questions.
  std::vector<quorix_app::commands::RunPermissions> permissions() {
    std::lock_guard lock(mutex_);
    return permissions_;
  }
  std::vector<std::string> cancels() {
    std::lock_guard lock(mutex_);
    return cancels_;
  }
  // Waits until at least `n` starts were attempted (each failed or not).
  bool wait_attempts(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return attempts_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> attempts_, prompts_, cancels_;
  std::vector<quorix_app::commands::RunPermissions> permissions_;
  std::optional<std::string> fail_with_;
  std::optional<std::string> active_;
  std::optional<quorix_app::commands::ActiveOwner> owner_;
  int started_ = 0;
};

}  // namespace quorix_test
