#include "core/asr/relay_event.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/serde/debug.hpp"
#include "core/serde/json_tree.hpp"

namespace quorix_core::asr {
namespace {

using nlohmann::json;

// The debug form of an optional type text: Some("partial") or None.
std::string debug_type(const json& message) {
  const json* type = nullptr;
  if (message.is_object()) {
    auto it = message.find("type");
    if (it != message.end() && it->is_string()) type = &*it;
  }
  return type ? "Some(" + serde::debug_str(type->get_ref<const std::string&>()) + ")" : std::string("None");
}

std::string string_member(const json& message, std::string_view key, std::string_view fallback) {
  auto it = message.find(key);
  if (it != message.end() && it->is_string()) return it->get<std::string>();
  return std::string(fallback);
}

std::string error_text(const json& message) {
  return fmt::format("{}: {}", string_member(message, "code", "UNKNOWN"),
                     string_member(message, "message", ""));
}

std::optional<std::string> type_of(const json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("type");
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<RelayEvent, QuorixError> parse_relay_event(std::string_view text) {
  auto message = serde::parse_json_tree(text);
  if (!message) return std::unexpected(QuorixError::asr_protocol("event parse: " + message.error()));
  const auto type = type_of(*message);
  if (type == "partial") return RelayEvent{RelayEvent::Kind::Partial, string_member(*message, "text", "")};
  if (type == "final") return RelayEvent{RelayEvent::Kind::Final, string_member(*message, "text", "")};
  if (type == "error") return RelayEvent{RelayEvent::Kind::Error, error_text(*message)};
  if (type == "completed") return RelayEvent{RelayEvent::Kind::Closed, {}};
  return std::unexpected(
      QuorixError::asr_protocol("member_relay: unexpected event type " + debug_type(*message)));
}

std::expected<std::optional<std::string>, QuorixError> parse_relay_ready(std::string_view text) {
  auto ready = serde::parse_json_tree(text);
  if (!ready) return std::unexpected(QuorixError::asr_protocol("ready parse: " + ready.error()));
  const auto type = type_of(*ready);
  if (type == "error")
    return std::unexpected(QuorixError::asr_protocol("member_relay error " + error_text(*ready)));
  if (type != "ready")
    return std::unexpected(
        QuorixError::asr_protocol("member_relay: expected ready, got " + debug_type(*ready)));
  if (auto it = ready->find("provider"); it != ready->end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace quorix_core::asr
