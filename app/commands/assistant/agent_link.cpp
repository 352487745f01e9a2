#include "app/commands/assistant/agent_link.hpp"

#include <mutex>

namespace quorix_app::commands::assistant {

namespace {
std::mutex g_mutex;
std::shared_ptr<AgentLink>& installed_link() {
  static std::shared_ptr<AgentLink> link = std::make_shared<IdleAgentLink>();
  return link;
}
}  // namespace

std::shared_ptr<AgentLink> agent_link() {
  std::lock_guard lock(g_mutex);
  return installed_link();
}

void set_agent_link(std::shared_ptr<AgentLink> link) {
  std::lock_guard lock(g_mutex);
  installed_link() = link ? std::move(link) : std::make_shared<IdleAgentLink>();
}

}  // namespace quorix_app::commands::assistant
