#pragma once
// JSON text from a tree: compact (no blanks at all) or pretty (two blanks per
// level, "key": value, "{}"/"[]" when empty, no line break at the end); strings
// escaped as RFC 8259 requires and otherwise left in UTF-8; floats in their
// shortest form with ".0" kept on integral values; NaN and infinities as null.

#include <string>

#include <nlohmann/json.hpp>

namespace quorix_core::serde {

// Keys in the tree's own order (the order of insertion for ordered_json).
std::string dump_json(const nlohmann::ordered_json& value, int indent = -1);
// Keys in ascending byte order.
std::string dump_json(const nlohmann::json& value, int indent = -1);

// Appends `s` as a JSON string literal; bytes that are not UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view s);

}  // namespace quorix_core::serde
