#include "core/dialog/types.hpp"

#include <array>
#include <type_traits>

#include <fmt/format.h>

#include "core/serde/debug.hpp"

namespace quorix_core::dialog {

namespace {

constexpr std::array<std::string_view, std::variant_size_v<DialogEvent>> kNames = {
    "Config",        "UserSpeechStart", "UserSpeechEnd", "TranscriptionPartial",
    "Transcription", "LlmToken",        "LlmDone",       "BotSpeechStart",
    "BotSpeechEnd",  "TtsAudio",        "Metrics",       "SessionFinished",
    "Tag",           "Error",           "ToolCall",      "BotLlmStarted",
    "BotLlmStopped", "BotTtsStarted",   "BotTtsStopped"};

}  // namespace

std::string_view event_name(const DialogEvent& event) { return kNames[event.index()]; }

std::string describe(const DialogEvent& event) {
  const std::string_view name = event_name(event);
  return std::visit(
      [&](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::Config>) {
          return fmt::format("{} {{ codec: {} }}", name, serde::debug_str(e.codec));
        } else if constexpr (std::is_same_v<E, events::TranscriptionPartial> ||
                             std::is_same_v<E, events::Transcription> ||
                             std::is_same_v<E, events::LlmToken> || std::is_same_v<E, events::LlmDone>) {
          return fmt::format("{} {{ text_len: {} }}", name, e.text.size());
        } else if constexpr (std::is_same_v<E, events::TtsAudio>) {
          return fmt::format("{} {{ bytes: {} }}", name, e.pcm.size());
        } else if constexpr (std::is_same_v<E, events::Tag>) {
          return fmt::format("{} {{ tag_type: {}, value_len: {} }}", name, serde::debug_str(e.tag_type),
                             e.value.size());
        } else if constexpr (std::is_same_v<E, events::Error>) {
          return fmt::format("{} {{ stage: {}, message_len: {} }}", name, serde::debug_str(e.stage),
                             e.message.size());
        } else if constexpr (std::is_same_v<E, events::ToolCall>) {
          return fmt::format("{} {{ function_name: {} }}", name, serde::debug_str(e.function_name));
        } else {
          return std::string(name);
        }
      },
      event);
}

}  // namespace quorix_core::dialog
