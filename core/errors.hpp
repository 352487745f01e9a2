#pragma once
// The core library's one error type: a variant tag, its detail text(s) and the fixed
// message each variant displays with.
#include <string>
#include <string_view>

namespace quorix_core::errors {

class QuorixError {
 public:
  enum class Kind {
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
    return {Kind::SessionInvalidState, std::move(from), std::move(action)};
  }
  static QuorixError permission_denied(std::string detail) { return {Kind::PermissionDenied, std::move(detail)}; }
  static QuorixError paste_failed(std::string detail) { return {Kind::PasteFailed, std::move(detail)}; }
  static QuorixError asr_model_not_found(std::string detail) { return {Kind::AsrModelNotFound, std::move(detail)}; }
  static QuorixError audio_buffer(std::string detail) { return {Kind::AudioBuffer, std::move(detail)}; }
  static QuorixError database(std::string detail) { return {Kind::Database, std::move(detail)}; }
  static QuorixError internal(std::string detail) { return {Kind::Internal, std::move(detail)}; }
  static QuorixError dialog_connection(std::string detail) { return {Kind::DialogConnection, std::move(detail)}; }
  static QuorixError dialog_protocol(std::string detail) { return {Kind::DialogProtocol, std::move(detail)}; }

  Kind kind() const { return kind_; }
  // The carried text; for SessionInvalidState the `from` state.
  const std::string& detail() const { return detail_; }
  // Only SessionInvalidState carries it: the refused action.
  const std::string& action() const { return action_; }

  // The display text that front-end commands and log lines show.
  std::string message() const;
  // Variant name and payload, for diagnostics only.
  std::string debug() const;

  friend bool operator==(const QuorixError&, const QuorixError&) = default;

 private:
  QuorixError(Kind kind, std::string detail, std::string action = {})
      : kind_(kind), detail_(std::move(detail)), action_(std::move(action)) {}

  Kind kind_;
  std::string detail_;
  std::string action_;
};

std::string_view kind_name(QuorixError::Kind kind);

}  // namespace quorix_core::errors
