#include "app/commands/assistant/session_control.hpp"

#include <mutex>

namespace quorix_app::commands::assistant {

namespace {

std::mutex hooks_mutex;

AssistantSessionHooks& installed_hooks() {
  static AssistantSessionHooks hooks = default_assistant_session_hooks();
  return hooks;
}

}  // namespace

AssistantSessionHooks default_assistant_session_hooks() {
  AssistantSessionHooks hooks;
  hooks.is_active = [] { return false; };
  hooks.end_public = [](AppHandle*) {};
  hooks.cleanup_pending = [] { return false; };
  hooks.begin_voice = [](AppHandle*, AppState*) -> boost::asio::awaitable<std::expected<void, std::string>> {
    co_return std::unexpected(std::string(kNoAssistantSessions));
  };
  return hooks;
}

void set_assistant_session_hooks(AssistantSessionHooks hooks) {
  std::lock_guard lock(hooks_mutex);
  installed_hooks() = std::move(hooks);
}

AssistantSessionHooks assistant_session_hooks() {
  std::lock_guard lock(hooks_mutex);
  return installed_hooks();
}

}  // namespace quorix_app::commands::assistant
