#pragma once
// The one error type of the core library: fixed message texts, a detail chosen by the
// producer ("<failing step>: <cause>"), never translated and never carrying a code.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorix_core::errors {

class QuorixError {
 public:
  enum class Kind : std::uint8_t {
    Config,
    AsrConnection,
    AsrTimeout,
    AsrProtocol,
    LlmFailed,
    LlmTimeout,
    SessionInvalidState,
    PermissionDenied,
    PasteFailed,
    AsrModelNotFound,
    AudioBuffer,
    Database,
    Internal,
    DialogConnection,
    DialogProtocol,
  };

  static QuorixError config(std::string detail) { return {Kind::Config, std::move(detail)}; }
  static QuorixError asr_connection(std::string detail) { return {Kind::AsrConnection, std::move(detail)}; }
  static QuorixError asr_timeout() { return {Kind::AsrTimeout, {}}; }
  static QuorixError asr_protocol(std::string detail) { return {Kind::AsrProtocol, std::move(detail)}; }
  static QuorixError llm_failed(std::string detail) { return {Kind::LlmFailed, std::move(detail)}; }
  static QuorixError llm_timeout() { return {Kind::LlmTimeout, {}}; }
  static QuorixError session_invalid_state(std::string from, std::string action) {
    QuorixError e{Kind::SessionInvalidState, std::move(from)};
    e.action_ = std::move(action);
    return e;
  }
  static QuorixError permission_denied(std::string detail) {
    return {Kind::PermissionDenied, std::move(detail)};
  }
  static QuorixError paste_failed(std::string detail) { return {Kind::PasteFailed, std::move(detail)}; }
  static QuorixError asr_model_not_found(std::string detail) {
    return {Kind::AsrModelNotFound, std::move(detail)};
  }
  static QuorixError audio_buffer(std::string detail) { return {Kind::AudioBuffer, std::move(detail)}; }
  static QuorixError database(std::string detail) { return {Kind::Database, std::move(detail)}; }
  static QuorixError internal(std::string detail) { return {Kind::Internal, std::move(detail)}; }
  static QuorixError dialog_connection(std::string detail) {
    return {Kind::DialogConnection, std::move(detail)};
  }
  static QuorixError dialog_protocol(std::string detail) { return {Kind::DialogProtocol, std::move(detail)}; }

  Kind kind() const { return kind_; }
  // The detail text; for SessionInvalidState this is `from`; empty for the two time-outs.
  const std::string& detail() const { return detail_; }
  const std::string& from() const { return detail_; }
  // Only meaningful for SessionInvalidState.
  const std::string& action() const { return action_; }

  // The display text, e.g. "config error: <detail>".
  std::string message() const;
  // The diagnostic form, e.g. Config("<detail>") or SessionInvalidState { from: "..", action: ".." }.
  std::string debug() const;

  bool operator==(const QuorixError&) const = default;

 private:
  QuorixError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::string action_;
};

// The variant's own name ("Config", "AsrTimeout", ...).
std::string_view kind_name(QuorixError::Kind kind);

}  // namespace quorix_core::errors

namespace quorix_core {
using errors::QuorixError;
}

template <>
struct fmt::formatter<quorix_core::errors::QuorixError> : fmt::formatter<std::string_view> {
  auto format(const quorix_core::errors::QuorixError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
