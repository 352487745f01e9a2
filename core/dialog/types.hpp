#pragma once
// The settings and events of one connection to the cloud dialog service.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorix_core::dialog {

struct DialogConfig {
  // ws, wss, http or https address of the dialog service.
  std::string endpoint;
  // "pcm" or "opus", both directions; also the `codec` query pair of the address.
  std::string codec = "pcm";
  std::string role;
  std::string greeting;
  // Client-tool descriptions; sent only when there are any.
  std::vector<nlohmann::json> tools;
  std::string mode;
  std::optional<std::string> timezone;
  std::optional<std::string> platform;
  // Bearer token of the connection; required. Secret: never logged.
  std::optional<std::string> auth_token;
  // Earlier conversation to continue from; sent when present and not empty.
  std::optional<std::string> recovered_context;
  // Rate of the PCM handed to send_audio.
  std::uint32_t input_sample_rate = 16000;
};

namespace events {
struct Config {
  std::string codec;
  bool operator==(const Config&) const = default;
};
#define QUORIX_DIALOG_EMPTY_EVENT(Name)           \
  struct Name {                                   \
    bool operator==(const Name&) const = default; \
  }
QUORIX_DIALOG_EMPTY_EVENT(UserSpeechStart);
QUORIX_DIALOG_EMPTY_EVENT(UserSpeechEnd);
QUORIX_DIALOG_EMPTY_EVENT(BotSpeechStart);
QUORIX_DIALOG_EMPTY_EVENT(BotSpeechEnd);
QUORIX_DIALOG_EMPTY_EVENT(SessionFinished);
QUORIX_DIALOG_EMPTY_EVENT(BotLlmStarted);
QUORIX_DIALOG_EMPTY_EVENT(BotLlmStopped);
QUORIX_DIALOG_EMPTY_EVENT(BotTtsStarted);
QUORIX_DIALOG_EMPTY_EVENT(BotTtsStopped);
#undef QUORIX_DIALOG_EMPTY_EVENT
struct TranscriptionPartial {
  std::string text;
  bool operator==(const TranscriptionPartial&) const = default;
};
struct Transcription {
  std::string text;
  bool operator==(const Transcription&) const = default;
};
struct LlmToken {
  std::string text;
  bool operator==(const LlmToken&) const = default;
};
struct LlmDone {
  std::string text;
  bool operator==(const LlmDone&) const = default;
};
// 24 kHz mono little-endian 16-bit PCM.
struct TtsAudio {
  std::vector<std::uint8_t> pcm;
  bool operator==(const TtsAudio&) const = default;
};
struct Metrics {
  nlohmann::json data;
  bool operator==(const Metrics&) const = default;
};
struct Tag {
  std::string tag_type;
  std::string value;
  bool operator==(const Tag&) const = default;
};
struct Error {
  std::string stage;  // "fatal" or "error"
  std::string message;
  bool operator==(const Error&) const = default;
};
struct ToolCall {
  std::string tool_call_id;
  std::string function_name;
  nlohmann::json arguments;
  bool operator==(const ToolCall&) const = default;
};
}  // namespace events

using DialogEvent =
    std::variant<events::Config, events::UserSpeechStart, events::UserSpeechEnd, events::TranscriptionPartial,
                 events::Transcription, events::LlmToken, events::LlmDone, events::BotSpeechStart,
                 events::BotSpeechEnd, events::TtsAudio, events::Metrics, events::SessionFinished,
                 events::Tag, events::Error, events::ToolCall, events::BotLlmStarted, events::BotLlmStopped,
                 events::BotTtsStarted, events::BotTtsStopped>;

// The variant's name ("Config", "TtsAudio", ...).
std::string_view event_name(const DialogEvent& event);
// A log-safe rendering: the name with the sizes of what the user said or will hear, never the
// words themselves, e.g. Transcription { text_len: 12 }.
std::string describe(const DialogEvent& event);

}  // namespace quorix_core::dialog
