#pragma once
// The dialog service's description of a role's avatar, as "config.json" keeps it, and the
// configuration the avatar window renders from it.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/serde/record.hpp"

namespace quorix_app::commands::avatar_cache {

struct AgentMotion {
  std::string name;
  std::string type;
  std::string description;
  std::string vrma_url;
};
constexpr auto serde_record(quorix_core::serde::tag<AgentMotion>) {
  using namespace quorix_core::serde;
  using T = AgentMotion;
  return record<T>("AgentMotion", field("name", &T::name), field("type", &T::type),
                   field("description", &T::description).or_default(), field("vrma_url", &T::vrma_url));
}

struct AgentExpression {
  std::string name;
  std::string description;
};
constexpr auto serde_record(quorix_core::serde::tag<AgentExpression>) {
  using namespace quorix_core::serde;
  using T = AgentExpression;
  return record<T>("AgentExpression", field("name", &T::name),
                   field("description", &T::description).or_default());
}

struct AgentEmotion {
  std::string name;
  std::string description;
};
constexpr auto serde_record(quorix_core::serde::tag<AgentEmotion>) {
  using namespace quorix_core::serde;
  using T = AgentEmotion;
  return record<T>("AgentEmotion", field("name", &T::name),
                   field("description", &T::description).or_default());
}

struct AgentCapabilities {
  std::vector<AgentMotion> motions;
  std::vector<AgentExpression> expressions;
  std::vector<AgentEmotion> emotions;
  // Whatever the service sends, kept as it came.
  std::vector<nlohmann::ordered_json> client_functions;
};
constexpr auto serde_record(quorix_core::serde::tag<AgentCapabilities>) {
  using namespace quorix_core::serde;
  using T = AgentCapabilities;
  return record<T>("AgentCapabilities", field("motions", &T::motions).or_default(),
                   field("expressions", &T::expressions).or_default(),
                   field("emotions", &T::emotions).or_default(),
                   field("client_functions", &T::client_functions).or_default());
}

struct AgentDetail {
  std::string name;
  std::optional<std::string> vrm_url;
  std::optional<std::string> background_url;
  AgentCapabilities capabilities;
};
constexpr auto serde_record(quorix_core::serde::tag<AgentDetail>) {
  using namespace quorix_core::serde;
  using T = AgentDetail;
  return record<T>("AgentDetail", field("name", &T::name), field("vrm_url", &T::vrm_url),
                   field("background_url", &T::background_url),
                   field("capabilities", &T::capabilities).or_default());
}

// The body of the role-detail answer.
struct AgentDetailResponse {
  AgentDetail agent;
};
QUORIX_RECORD(AgentDetailResponse, agent)

struct ResolvedAnimationInfo {
  std::string name;
  std::string type;
  std::string url;  // a file in the cache, or a path of the embedded front-end
  bool operator==(const ResolvedAnimationInfo&) const = default;
};
QUORIX_RECORD(ResolvedAnimationInfo, name, type, url)

struct ResolvedAvatarConfig {
  std::string vrm_url;
  std::vector<ResolvedAnimationInfo> animations;
  // Action name to animation name.
  std::map<std::string, std::string> action_map;
  bool operator==(const ResolvedAvatarConfig&) const = default;
};
QUORIX_RECORD(ResolvedAvatarConfig, vrm_url, animations, action_map)

}  // namespace quorix_app::commands::avatar_cache
