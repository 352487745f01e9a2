#include <utility>

#include <nlohmann/json.hpp>

#include "core/dialog/rtvi_event.hpp"
#include "core/serde/json_tree.hpp"

namespace quorix_core::dialog {
namespace {

using nlohmann::json;

std::string string_in(const json& data, std::string_view key, std::string_view fallback = "") {
  if (data.is_object()) {
    auto it = data.find(key);
    if (it != data.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

bool flag_in(const json& data, std::string_view key) {
  if (!data.is_object()) return false;
  auto it = data.find(key);
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::expected<DialogEvent, QuorixError> parse_text_event(std::string_view text) {
  auto parsed = serde::parse_json_tree(text);
  if (!parsed) return std::unexpected(QuorixError::dialog_protocol("invalid JSON: " + parsed.error()));
  const json& message = *parsed;
  const std::string type = string_in(message, "type");
  json data = nullptr;
  if (message.is_object())
    if (auto it = message.find("data"); it != message.end()) data = *it;

  using namespace events;
  if (type == "bot-ready") {
    json config = data.is_object() && data.contains("config") ? data["config"] : json();
    return Config{string_in(config, "codec", "pcm")};
  }
  if (type == "error")
    return Error{flag_in(data, "fatal") ? "fatal" : "error", string_in(data, "message", "unknown error")};
  if (type == "user-transcription") {
    std::string t = string_in(data, "text");
    if (flag_in(data, "final")) return Transcription{std::move(t)};
    return TranscriptionPartial{std::move(t)};
  }
  if (type == "bot-llm-text") return LlmToken{string_in(data, "text")};
  if (type == "bot-output") return LlmDone{string_in(data, "text")};
  if (type == "server-message") return Tag{string_in(data, "type"), string_in(data, "name")};
  if (type == "llm-function-call-in-progress") {
    json arguments = json::object();
    if (data.is_object())
      if (auto it = data.find("arguments"); it != data.end()) arguments = *it;
    return ToolCall{string_in(data, "tool_call_id"), string_in(data, "function_name"), std::move(arguments)};
  }
  if (type == "metrics" || type == "llm-function-call-started" || type == "llm-function-call-stopped")
    return Metrics{std::move(data)};
  if (type == "user-started-speaking") return UserSpeechStart{};
  if (type == "user-stopped-speaking") return UserSpeechEnd{};
  if (type == "bot-started-speaking") return BotSpeechStart{};
  if (type == "bot-stopped-speaking") return BotSpeechEnd{};
  if (type == "bot-llm-started") return BotLlmStarted{};
  if (type == "bot-llm-stopped") return BotLlmStopped{};
  if (type == "bot-tts-started") return BotTtsStarted{};
  if (type == "bot-tts-stopped") return BotTtsStopped{};
  return Metrics{nullptr};
}

}  // namespace quorix_core::dialog
