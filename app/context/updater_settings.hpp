#pragma once
// Where the updater looks for a newer version and which key its downloads must be signed with.
#include <optional>
#include <string>
#include <string_view>

namespace quorix_app::context {

// Path of the update feed on the backend host; the two placeholders name the platform.
inline constexpr std::string_view kUpdateEndpointPath = "/api/releases/update/{{target}}/{{arch}}";
inline constexpr std::string_view kUpdateTarget = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";

// The built-in update-signing public key: Base64 of a minisign public-key file.
inline constexpr std::string_view kDefaultUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTI3MjI4OURCMzI1OEU2MgpSV1JpamlXem5TaHlFdFdkcTNDTW44"
    "d1phVzVQbW4vdjFLcjF2dTYxWDgvMWtOSzN6R1A4dTNiKwo=";

// Environment variables that override the defaults, read once at start-up.
inline constexpr const char* kApiBaseUrlEnv = "QUORIX_API_BASE_URL";
inline constexpr const char* kUpdatePublicKeyEnv = "QUORIX_UPDATE_PUBKEY";
inline constexpr std::string_view kDefaultApiBaseUrl = "https://backend.quorix.invalid";

struct UpdaterSettings {
  // The feed address with its placeholders still in place.
  std::string endpoint;
  // Text of the trusted key, in any form parse_minisign_public_key reads.
  std::string public_key;
};

// The settings for a backend base address (a trailing "/" is dropped) and an optional key
// that replaces the built-in one.
UpdaterSettings make_updater_settings(std::string_view api_base_url,
                                      std::optional<std::string> public_key = std::nullopt);

// The same from QUORIX_API_BASE_URL and QUORIX_UPDATE_PUBKEY; unset or empty means the default.
UpdaterSettings updater_settings_from_environment();

// Replaces every "{{target}}" and "{{arch}}" in an endpoint.
std::string expand_update_endpoint(std::string_view endpoint, std::string_view target = kUpdateTarget,
                                   std::string_view arch = kUpdateArch);

}  // namespace quorix_app::context
