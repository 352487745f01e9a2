#pragma once
// Which recogniser serves a dictation, and where the voice assistant's speech is recognised.
#include <expected>
#include <string_view>

#include <fmt/format.h>

#include "core/errors/errors.hpp"

namespace quorix_core::asr {

enum class DictationAsrRoute {
  Member,       // the cloud recognition relay
  SherpaLocal,  // the on-device recogniser
};

enum class AssistantAsrRoute {
  Local,   // on the device: voice-activity segments recognised by the on-device recogniser
  Remote,  // inside the dialog service
};

// "Member", "SherpaLocal"; "Local", "Remote": the texts log lines show.
std::string_view route_name(DictationAsrRoute route);
std::string_view route_name(AssistantAsrRoute route);

// A dictation runs on the relay whenever the backend configuration names one and a token:
//   has_endpoint false -> Config "remote ASR endpoint is missing" (wins over the token)
//   has_token false    -> Config "remote ASR auth token is missing"
//   otherwise          -> Member
std::expected<DictationAsrRoute, QuorixError> resolve_dictation_route(bool has_endpoint, bool has_token);

}  // namespace quorix_core::asr

template <>
struct fmt::formatter<quorix_core::asr::DictationAsrRoute> : fmt::formatter<std::string_view> {
  auto format(quorix_core::asr::DictationAsrRoute r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quorix_core::asr::route_name(r), ctx);
  }
};

template <>
struct fmt::formatter<quorix_core::asr::AssistantAsrRoute> : fmt::formatter<std::string_view> {
  auto format(quorix_core::asr::AssistantAsrRoute r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quorix_core::asr::route_name(r), ctx);
  }
};
