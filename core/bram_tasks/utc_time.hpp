#pragma once
// UTC instants of the tasks file: RFC 3339 text with "Z", fractional seconds only when not
// zero and then with 3, 6 or 9 digits. Any offset is read and converted to UTC.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/serde/codec.hpp"

namespace quorix_core::bram_tasks {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

std::string format_rfc3339(UtcTime t);
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// The process clock as a UTC instant.
UtcTime utc_now();

}  // namespace quorix_core::bram_tasks

template <>
struct quorix_core::serde::Codec<quorix_core::bram_tasks::UtcTime> {
  static std::string expecting() { return "an RFC 3339 date-time"; }
  static void decode(const Node& n, quorix_core::bram_tasks::UtcTime& out, Ctx& ctx) {
    const std::string* text = ctx.text_of(n);
    if (!text) ctx.fail_invalid_type(n, expecting());
    auto parsed = quorix_core::bram_tasks::parse_rfc3339(*text);
    if (!parsed) ctx.fail(invalid_value(Unexpected::of_str(*text), expecting(), ctx.dialect()), n);
    out = *parsed;
  }
  static void encode(quorix_core::bram_tasks::UtcTime v, nlohmann::ordered_json& out) {
    out = quorix_core::bram_tasks::format_rfc3339(v);
  }
};
