#include "core/config/remote_service.hpp"

#include <chrono>

#include "core/runtime/clock.hpp"
#include "core/serde/serde.hpp"

namespace quorix_core::config {

std::expected<RemoteServiceConfig, serde::Error> parse_remote_service_config(std::string_view body) {
  return serde::from_json<RemoteServiceConfig>(body);
}

std::expected<PemuToken, serde::Error> parse_pemu_token(std::string_view body) {
  return serde::from_json<PemuToken>(body);
}

nlohmann::ordered_json remote_service_config_to_json(const RemoteServiceConfig& config) {
  return serde::to_json_value(config);
}

bool write_dialog_role(RemoteServiceConfig& config, std::string_view role_id) {
  if (!config.dialog) return false;
  auto& extra = config.dialog->extra_params;
  if (!extra.is_object()) extra = nlohmann::ordered_json::object();
  extra["role"] = std::string(role_id);
  return true;
}

RemoteRefresh remote_refresh_decision(const std::optional<RemoteServiceConfig>& config,
                                      std::int64_t now_secs) {
  if (!config || !config->llm || !config->asr || !config->pemu_token) return RemoteRefresh::FetchAll;
  const std::int64_t exp = config->pemu_token->exp;
  if (exp <= now_secs) return RemoteRefresh::FetchAll;
  // exp > now here, so the difference cannot overflow.
  if (static_cast<std::uint64_t>(exp) - static_cast<std::uint64_t>(now_secs) < 60)
    return RemoteRefresh::RenewToken;
  return RemoteRefresh::None;
}

std::string_view remote_refresh_name(RemoteRefresh decision) {
  switch (decision) {
    case RemoteRefresh::None:
      return "None";
    case RemoteRefresh::RenewToken:
      return "RenewToken";
    case RemoteRefresh::FetchAll:
      return "FetchAll";
  }
  return "None";
}

std::int64_t now_unix_seconds() {
  using namespace std::chrono;
  return floor<seconds>(runtime::clock().wall_now().time_since_epoch()).count();
}

}  // namespace quorix_core::config
