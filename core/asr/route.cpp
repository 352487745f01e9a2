#include "core/asr/route.hpp"

namespace quorix_core::asr {

std::string_view route_name(DictationAsrRoute route) {
  switch (route) {
    case DictationAsrRoute::Member:
      return "Member";
    case DictationAsrRoute::SherpaLocal:
      return "SherpaLocal";
  }
  return "Member";
}

std::string_view route_name(AssistantAsrRoute route) {
  switch (route) {
    case AssistantAsrRoute::Local:
      return "Local";
    case AssistantAsrRoute::Remote:
      return "Remote";
  }
  return "Remote";
}

std::expected<DictationAsrRoute, QuorixError> resolve_dictation_route(bool has_endpoint, bool has_token) {
  if (!has_endpoint) return std::unexpected(QuorixError::config("remote ASR endpoint is missing"));
  if (!has_token) return std::unexpected(QuorixError::config("remote ASR auth token is missing"));
  return DictationAsrRoute::Member;
}

}  // namespace quorix_core::asr
