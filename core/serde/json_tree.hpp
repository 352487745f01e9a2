#pragma once
// JSON from outside (page messages, HTTP bodies, files, socket lines) parsed into a tree.
//
// The tree library copies, compares, destroys and writes trees recursively, so one text nested
// deep enough (a few hundred kilobytes of "[") would exhaust the stack wherever the tree goes
// next. Every outside text is therefore measured first, without recursion, and refused when it
// nests deeper than kMaxDepth, the limit the strict record reader keeps too.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/serde/error.hpp"

namespace quorix_core::serde {

// Where the text first nests deeper than kMaxDepth ("recursion limit exceeded at line L
// column C"), or nothing. Brackets inside strings do not count.
std::optional<Error> check_json_depth(std::string_view text);

// The tree, or a readable reason: the depth error above or the parser's own message.
std::expected<nlohmann::json, std::string> parse_json_tree(std::string_view text);
std::expected<nlohmann::ordered_json, std::string> parse_ordered_json_tree(std::string_view text);
// With a parser callback (to see keys as they are read, or to drop values).
std::expected<nlohmann::json, std::string> parse_json_tree(std::string_view text,
                                                           const nlohmann::json::parser_callback_t& callback);

// The members of a top-level object whose values are neither arrays nor objects, read from a
// text that need not parse as a whole, so that a refused message can still be answered by its
// id. The outer object is walked byte by byte: nested values are skipped without being built
// (any depth), and each scalar is parsed on its own, so a bad value elsewhere (a lone
// surrogate, an overflowing number, broken UTF-8) costs only its own member. A key given twice
// is left out, since the strict reader would take the other one. The walk ends where the
// structure itself breaks; members read before that are kept. None when the text does not
// start with an object. `keys`, when given, receives every key read, whatever its value.
std::optional<nlohmann::json> json_top_level_scalars(std::string_view text,
                                                     std::vector<std::string>* keys = nullptr);

}  // namespace quorix_core::serde
