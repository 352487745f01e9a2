#include "app/commands/assistant/agent_list.hpp"

#include "core/serde/serde.hpp"

namespace quorix_app::commands::assistant {

namespace serde = quorix_core::serde;

std::expected<std::vector<AgentSummary>, std::string> decode_agent_list(std::string_view body) {
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && body[first] == '{') {
    auto wrapped = serde::from_json<AgentListResponse>(body);
    if (!wrapped) return std::unexpected(wrapped.error().message());
    return std::move(wrapped->agents);
  }
  auto list = serde::from_json<std::vector<AgentSummary>>(body);
  if (!list) return std::unexpected(list.error().message());
  return std::move(*list);
}

}  // namespace quorix_app::commands::assistant
