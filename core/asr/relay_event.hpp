#pragma once
// The recognition relay's messages after the socket opened: the handshake's answer and the
// results that follow it. Text from the network: parsed with a nesting limit, never logged.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/errors.hpp"

namespace quorix_core::asr {

// One result of the relay as the dictation worker sees it.
struct RelayEvent {
  enum class Kind { Partial, Final, Error, Closed };
  Kind kind = Kind::Closed;
  // Partial/Final: the recognised text (never logged); Error: "{code}: {message}".
  std::string text;
  bool operator==(const RelayEvent&) const = default;
};

// A relay message received after the handshake, as an event. A second "ready", an unknown
// type or a message without a string "type" is a protocol error.
std::expected<RelayEvent, QuorixError> parse_relay_event(std::string_view text);

// The handshake's answer: the upstream provider's name when the relay gives one. An "error"
// message, any other type or text that is not JSON is the connection's failure.
std::expected<std::optional<std::string>, QuorixError> parse_relay_ready(std::string_view text);

}  // namespace quorix_core::asr
