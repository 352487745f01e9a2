#pragma once
// One front-end call as the dispatcher sees it: the payload the page sent (a JSON value or raw
// bytes, with request headers) and a one-shot responder for the answer.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorix_app::commands {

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

}  // namespace quorix_app::commands
