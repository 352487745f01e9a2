#pragma once
// The backend's service configuration for a signed-in user: one provider record per cloud
// service and the real-time service token. It lives only in memory (one copy in the
// application state, one in the engine) and is replaced whole by every successful fetch.
//
//   auto cfg = parse_remote_service_config(body);   // strict: a bad body installs nothing
//   if (!cfg) report(cfg.error().message());
//   engine.set_remote_config(*cfg);
//   switch (remote_refresh_decision(state_copy, now_unix_seconds())) { ... }
//
// The records are plain values: copying one copies every text and the whole extra_params
// tree, so copies never observe each other. API keys and tokens are secrets: log lengths only.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/serde/error.hpp"
#include "core/serde/record.hpp"

namespace quorix_core::config {

struct RemoteProviderConfig {
  std::string provider;
  std::string base_url;
  std::string api_key;  // secret: never logged
  std::string model;
  // Whatever the backend sent, kept as received (key order included); null when absent.
  nlohmann::ordered_json extra_params;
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
  std::string token;     // secret: never logged
  std::int64_t iat = 0;  // issue time, Unix seconds; kept, not read
  std::int64_t exp = 0;  // expiry, Unix seconds
  bool operator==(const PemuToken&) const = default;
};
QUORIX_RECORD(PemuToken, token, iat, exp)

struct RemoteServiceConfig {
  std::optional<RemoteProviderConfig> llm;       // dictation correction and meetings
  std::optional<RemoteProviderConfig> asr;       // the cloud recognition relay
  std::optional<RemoteProviderConfig> dialog;    // the voice assistant's dialog service
  std::optional<RemoteProviderConfig> agent;     // the agent runtime's language-model relay
  std::optional<RemoteProviderConfig> vision;    // only stored and forwarded to the front-end
  std::optional<RemoteProviderConfig> file_asr;  // meeting file transcription
  std::optional<PemuToken> pemu_token;           // bearer of the real-time services
  bool operator==(const RemoteServiceConfig&) const = default;
};
QUORIX_RECORD(RemoteServiceConfig, llm, asr, dialog, agent, vision, file_asr, pemu_token)

// Reads the body of "/api/v1/config/services": every key optional, null is absent, undefined
// keys skipped, a key given twice fails ("duplicate field `asr`"), a present section needs its
// four texts ("missing field `model`"), extra_params may be any value. The error's message()
// is the reader's text.
std::expected<RemoteServiceConfig, serde::Error> parse_remote_service_config(std::string_view body);

// Reads the body of "/api/v1/config/pemu_token" by the same rules.
std::expected<PemuToken, serde::Error> parse_pemu_token(std::string_view body);

// The front-end's form: all seven keys in declared order, an absent section or token as null,
// a section with all five keys (extra_params null when absent).
nlohmann::ordered_json remote_service_config_to_json(const RemoteServiceConfig& config);

// Keeps the selected assistant role inside the dialog settings so that it travels with them:
// sets extra_params["role"] of the `dialog` section, first turning an extra_params that is not
// an object into an empty object. Returns false (and changes nothing) without a dialog section.
bool write_dialog_role(RemoteServiceConfig& config, std::string_view role_id);

// What a dictation start asks of the account code before it begins.
enum class RemoteRefresh {
  None,        // the stored record is good to use
  RenewToken,  // only the real-time token is about to expire
  FetchAll,    // the record is missing something the dictation needs, or the token expired
};

// The stored record lacks the llm or asr section or the token, or the token's exp is not later
// than now: FetchAll; exp less than 60 s ahead: RenewToken; otherwise None.
RemoteRefresh remote_refresh_decision(const std::optional<RemoteServiceConfig>& config,
                                      std::int64_t now_secs);

// "None", "RenewToken", "FetchAll".
std::string_view remote_refresh_name(RemoteRefresh decision);

// The process clock's wall time in whole Unix seconds (what token expiry is compared with).
std::int64_t now_unix_seconds();

}  // namespace quorix_core::config
