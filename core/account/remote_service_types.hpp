#pragma once
// The backend's service configuration as the account services read it. A stand-in with the
// same fields and rules as the configuration module's record; it goes once that record is in.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/serde/record.hpp"

namespace quorix_core::account {

struct RemoteProviderConfig {
  std::string provider;
  std::string base_url;
  std::string api_key;  // secret: never logged
  std::string model;
  nlohmann::ordered_json extra_params;  // as received; null when absent
  bool operator==(const RemoteProviderConfig&) const = default;
};
constexpr auto serde_record(serde::tag<RemoteProviderConfig>) {
  using namespace serde;
  using T = RemoteProviderConfig;
  return record<T>("RemoteProviderConfig", field("provider", &T::provider), field("base_url", &T::base_url),
                   field("api_key", &T::api_key), field("model", &T::model),
                   field("extra_params", &T::extra_params).or_default());
}

struct PemuToken {
  std::string token;  // secret: never logged
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  bool operator==(const PemuToken&) const = default;
};
QUORIX_RECORD(PemuToken, token, iat, exp)

struct RemoteServiceConfig {
  std::optional<RemoteProviderConfig> llm;
  std::optional<RemoteProviderConfig> asr;
  std::optional<RemoteProviderConfig> dialog;
  std::optional<RemoteProviderConfig> agent;
  std::optional<RemoteProviderConfig> vision;
  std::optional<RemoteProviderConfig> file_asr;
  std::optional<PemuToken> pemu_token;
  bool operator==(const RemoteServiceConfig&) const = default;
};
QUORIX_RECORD(RemoteServiceConfig, llm, asr, dialog, agent, vision, file_asr, pemu_token)

}  // namespace quorix_core::account
