#pragma once
// One front-end call as the transport hands it on: the payload the page sent (a JSON value or
// raw bytes, with request headers) and a one-shot responder for the answer; and the interface of
// whatever serves such calls. The bridge speaks only these; the command table implements them.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorix_app::ipc {

using Bytes = std::vector<std::uint8_t>;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Payload {
  std::variant<nlohmann::json, Bytes> body = nlohmann::json::object();
  Headers headers;

  bool is_raw() const { return std::holds_alternative<Bytes>(body); }
  const nlohmann::json* json() const { return std::get_if<nlohmann::json>(&body); }
  const Bytes* bytes() const { return std::get_if<Bytes>(&body); }
  // The value of a request header, matched without regard to case; empty when absent.
  std::string header(std::string_view name) const;
};

// A successful answer: a JSON value (null for operations without a result) or raw bytes.
using Answer = std::variant<nlohmann::ordered_json, Bytes>;
// The answer or the failure text the front-end receives.
using Outcome = std::expected<Answer, std::string>;
using Responder = std::function<void(Outcome)>;

struct Call {
  std::string name;
  Payload payload;
  Responder respond;
};

// Serves calls by name.
class CallHandler {
 public:
  virtual ~CallHandler() = default;
  // Takes the call over. True when the name is known here: by then the call has been answered
  // or handed to a task that will answer it. False for an unknown name, without answering: the
  // caller answers `command_not_found`.
  virtual bool dispatch_command(Call call) = 0;
};

// The text the transport answers for a name no handler took.
std::string command_not_found(std::string_view name);

// Shorthand for handlers: a JSON answer, or null for operations without a result.
inline Outcome json_answer(nlohmann::ordered_json value = nullptr) {
  return Outcome(std::in_place, std::in_place_index<0>, std::move(value));
}

}  // namespace quorix_app::ipc
