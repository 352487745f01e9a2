#pragma once
// The dialog service's role list: an array of role summaries, or an object holding them under
// "agents" (an object without it is an empty list). A summary that fails to decode fails the
// whole list; the error is the reader's text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/serde/record.hpp"

namespace quorix_app::commands::assistant {

// One role of the list.
struct AgentSummary {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> display_name;
  std::string description;
  std::vector<std::string> tags;
  std::optional<std::string> vrm_url;
  std::optional<std::string> avatar_url;
  std::optional<std::string> thumbnail_url;
};
constexpr auto serde_record(quorix_core::serde::tag<AgentSummary>) {
  using namespace quorix_core::serde;
  using T = AgentSummary;
  return record<T>("AgentSummary", field("id", &T::id), field("name", &T::name),
                   field("display_name", &T::display_name),
                   field("description", &T::description).or_default(), field("tags", &T::tags).or_default(),
                   field("vrm_url", &T::vrm_url), field("avatar_url", &T::avatar_url),
                   field("thumbnail_url", &T::thumbnail_url));
}
struct AgentListResponse {
  std::vector<AgentSummary> agents;
};
constexpr auto serde_record(quorix_core::serde::tag<AgentListResponse>) {
  using namespace quorix_core::serde;
  return record<AgentListResponse>("AgentListResponse",
                                   field("agents", &AgentListResponse::agents).or_default());
}

std::expected<std::vector<AgentSummary>, std::string> decode_agent_list(std::string_view body);

}  // namespace quorix_app::commands::assistant
