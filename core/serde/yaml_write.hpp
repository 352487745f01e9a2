#pragma once
// YAML text from a JSON tree, in block style, that reads back to the same values:
// text that would read as something else ("true", "null", "123", "", "yes") is
// quoted, multi-line text is a literal block, empty maps and lists are "{}" and
// "[]", and the file is one document without markers.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "core/serde/error.hpp"

namespace quorix_core::serde {

std::expected<std::string, Error> dump_yaml(const nlohmann::ordered_json& value);

}  // namespace quorix_core::serde
