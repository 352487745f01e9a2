#include "core/errors/errors.hpp"

#include "core/serde/debug.hpp"

namespace quorix_core::errors {

std::string_view kind_name(QuorixError::Kind kind) {
  using K = QuorixError::Kind;
  switch (kind) {
    case K::Config:
      return "Config";
    case K::AsrConnection:
      return "AsrConnection";
    case K::AsrTimeout:
      return "AsrTimeout";
    case K::AsrProtocol:
      return "AsrProtocol";
    case K::LlmFailed:
      return "LlmFailed";
    case K::LlmTimeout:
      return "LlmTimeout";
    case K::SessionInvalidState:
      return "SessionInvalidState";
    case K::PermissionDenied:
      return "PermissionDenied";
    case K::PasteFailed:
      return "PasteFailed";
    case K::AsrModelNotFound:
      return "AsrModelNotFound";
    case K::AudioBuffer:
      return "AudioBuffer";
    case K::Database:
      return "Database";
    case K::Internal:
      return "Internal";
    case K::DialogConnection:
      return "DialogConnection";
    case K::DialogProtocol:
      return "DialogProtocol";
  }
  return "Internal";
}

std::string QuorixError::message() const {
  using K = Kind;
  switch (kind_) {
    case K::Config:
      return "config error: " + detail_;
    case K::AsrConnection:
      return "ASR connection failed: " + detail_;
    case K::AsrTimeout:
      return "ASR final result timed out";
    case K::AsrProtocol:
      return "ASR protocol error: " + detail_;
    case K::LlmFailed:
      return "LLM correction failed: " + detail_;
    case K::LlmTimeout:
      return "LLM correction timed out";
    case K::SessionInvalidState:
      return "invalid state transition: " + action_ + " from " + detail_;
    case K::PermissionDenied:
      return "permission denied: " + detail_;
    case K::PasteFailed:
      return "paste failed: " + detail_;
    case K::AsrModelNotFound:
      return "ASR model not found: " + detail_;
    case K::AudioBuffer:
      return "audio buffer error: " + detail_;
    case K::Database:
      return "database error: " + detail_;
    case K::Internal:
      return "internal error: " + detail_;
    case K::DialogConnection:
      return "dialog connection failed: " + detail_;
    case K::DialogProtocol:
      return "dialog protocol error: " + detail_;
  }
  return "internal error: " + detail_;
}

std::string QuorixError::debug() const {
  const std::string name(kind_name(kind_));
  switch (kind_) {
    case Kind::AsrTimeout:
    case Kind::LlmTimeout:
      return name;
    case Kind::SessionInvalidState:
      return name + " { from: " + serde::debug_str(detail_) + ", action: " + serde::debug_str(action_) + " }";
    default:
      return name + "(" + serde::debug_str(detail_) + ")";
  }
}

}  // namespace quorix_core::errors
