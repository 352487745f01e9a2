#pragma once
// The real-time dialog service's text messages as events. Text from the network: parsed with a
// nesting limit.
#include <expected>
#include <string_view>

#include "core/dialog/types.hpp"
#include "core/errors/errors.hpp"

namespace quorix_core::dialog {

// A text frame of the service as an event. Unknown types are Metrics with null.
std::expected<DialogEvent, QuorixError> parse_text_event(std::string_view text);

}  // namespace quorix_core::dialog
