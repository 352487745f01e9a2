#pragma once
// What one IPC message from a page asks, read from its bytes alone: a command call, an event
// for every window, or a refusal. A page waits for the answer to every call it made, so a
// message that names an id is never dropped in silence: when it cannot be called it is refused
// with that id and a reason the page can show.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/framework/call.hpp"

namespace quorix_app::bridge {

struct Invoke {
  std::int64_t id = 0;
  std::string cmd;
  ipc::Payload payload;
};

struct Emit {
  std::string event;
  nlohmann::json payload;
};

struct Refusal {
  std::optional<std::int64_t> id;  // answered with `reason` as its error when set
  std::string reason;
};

using PageMessage = std::variant<Invoke, Emit, Refusal>;

// A text frame: {"id", "cmd", "args"} or {"emit", "payload"}.
PageMessage read_text_message(std::string_view text);
// A binary frame: a length-prefixed JSON header {"id", "cmd", "headers"}, then the raw body.
PageMessage read_binary_message(std::string_view frame);

}  // namespace quorix_app::bridge
