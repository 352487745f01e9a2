#pragma once
// The JSON forms in which records and statistics reach the front-end: every record of the
// store is declared once (next to its struct), so its keys come in declared order and an absent
// optional value is null.
#include <nlohmann/json.hpp>

#include "core/history/record.hpp"
#include "core/history/stats.hpp"
#include "core/serde/serde.hpp"

namespace quorix_core::history {

// Lets nlohmann::ordered_json take a record of the store directly (found by argument lookup).
template <class T>
requires serde::Record<T>
void to_json(nlohmann::ordered_json& j, const T& value) { j = serde::to_json_value(value); }

}  // namespace quorix_core::history
