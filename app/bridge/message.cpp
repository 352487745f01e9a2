#include "app/bridge/message.hpp"

#include <limits>

#include <fmt/format.h>

#include "app/bridge/frame.hpp"
#include "core/serde/json_tree.hpp"

namespace quorix_app::bridge {

namespace serde = quorix_core::serde;

namespace {

// Ids are the page's integers; one outside 64 bits could not be sent back as it came.
std::optional<std::int64_t> message_id(const nlohmann::json& message) {
  auto id = message.find("id");
  if (id == message.end()) return std::nullopt;
  if (id->is_number_unsigned()) {
    const auto value = id->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (id->is_number_integer()) return id->get<std::int64_t>();
  return std::nullopt;
}

const std::string* command_name(const nlohmann::json& message) {
  auto cmd = message.find("cmd");
  return cmd != message.end() && cmd->is_string() ? &cmd->get_ref<const std::string&>() : nullptr;
}

// The parser's reason without its exception tag and without the quoted input that follows
// "last read": the page has its own text, and a refusal may reach the log.
std::string parser_reason(std::string_view message) {
  if (auto quoted = message.find("; last read:"); quoted != std::string_view::npos)
    message = message.substr(0, quoted);
  std::string out(message);
  if (auto tag = out.find("[json.exception."); tag != std::string::npos) {
    if (auto end = out.find("] ", tag); end != std::string::npos) out.erase(tag, end + 2 - tag);
  }
  return out;
}

// A message that does not parse: refused by the id its outer object still shows, if any.
Refusal unreadable(std::string_view json_text, std::string_view reason) {
  Refusal out;
  const std::string why = parser_reason(reason);
  if (auto top = serde::json_top_level_scalars(json_text)) {
    out.id = message_id(*top);
    if (const auto* cmd = command_name(*top)) {
      out.reason = fmt::format("invalid message for command `{}`: {}", *cmd, why);
      return out;
    }
  }
  out.reason = "invalid message: " + why;
  return out;
}

// A parsed object that is no call: refused by its id when it has one.
Refusal not_a_call(const nlohmann::json& message) {
  if (auto id = message_id(message)) return Refusal{id, "invalid message: `cmd` must name a command"};
  if (message.contains("id")) return Refusal{std::nullopt, "invalid message: `id` must be a 64-bit integer"};
  return Refusal{std::nullopt, "invalid message: neither a command call nor an event"};
}

}  // namespace

PageMessage read_text_message(std::string_view text) {
  auto parsed = serde::parse_json_tree(text);
  if (!parsed) return unreadable(text, parsed.error());
  if (!parsed->is_object()) return Refusal{std::nullopt, "invalid message: not a JSON object"};
  auto& message = *parsed;
  if (auto emit = message.find("emit"); emit != message.end() && emit->is_string()) {
    auto payload = message.find("payload");
    return Emit{std::move(emit->get_ref<std::string&>()),
                payload != message.end() ? std::move(*payload) : nlohmann::json()};
  }
  const auto id = message_id(message);
  const auto* cmd = command_name(message);
  if (!id || !cmd) return not_a_call(message);
  Invoke call{*id, *cmd, {}};
  if (auto args = message.find("args"); args != message.end()) call.payload.body = std::move(*args);
  return call;
}

PageMessage read_binary_message(std::string_view frame) {
  auto decoded = decode_binary_frame(frame);
  if (!decoded) return unreadable(binary_frame_header(frame), decoded.error());
  auto& header = decoded->header;
  const auto id = message_id(header);
  const auto* cmd = command_name(header);
  if (!id || !cmd) return not_a_call(header);
  Invoke call{*id, *cmd, {}};
  call.payload.body = std::move(decoded->body);
  if (auto headers = header.find("headers"); headers != header.end() && headers->is_object()) {
    for (auto& [name, value] : headers->items())
      if (value.is_string()) call.payload.headers.emplace_back(name, value.get<std::string>());
  }
  return call;
}

}  // namespace quorix_app::bridge
