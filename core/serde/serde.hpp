#pragma once
// Strict reading and writing of records in JSON and YAML.
//
// Reading (each returns the record or an Error whose message() is the display text):
//   from_json<T>(text)        JSON text; a key given twice in a record is an error,
//                             messages end in " at line L column C"
//   from_json_value<T>(tree)  an already parsed JSON tree (members in the tree's order,
//                             no positions)
//   from_yaml<T>(text)        one YAML document; "path: message at line L column C"
// Writing:
//   to_json_value(v)          ordered_json, keys in declared order
//   to_json(v, indent)        text in declared order (indent -1: compact, 2: pretty)
//   to_json_sorted(v, indent) text with keys sorted
//   to_yaml(v)                YAML text that reads back to the same record

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/serde/codec.hpp"
#include "core/serde/error.hpp"
#include "core/serde/json_write.hpp"
#include "core/serde/node.hpp"
#include "core/serde/record.hpp"
#include "core/serde/yaml_write.hpp"

namespace quorix_core::serde {

template <class T>
std::expected<T, Error> decode_document(const Document& doc) {
  Ctx ctx(doc.source, doc.node_count);
  try {
    T out{};
    decode_value(doc.root, out, ctx);
    return out;
  } catch (DecodeFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

template <class T>
std::expected<T, Error> from_json(std::string_view text) {
  auto doc = parse_json_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return decode_document<T>(*doc);
}

template <class T>
std::expected<T, Error> from_json_value(const nlohmann::json& value) {
  auto doc = json_tree_document(value);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return decode_document<T>(*doc);
}

template <class T>
std::expected<T, Error> from_json_value(const nlohmann::ordered_json& value) {
  auto doc = json_tree_document(value);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return decode_document<T>(*doc);
}

template <class T>
std::expected<T, Error> from_yaml(std::string_view text) {
  auto doc = parse_yaml_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return decode_document<T>(*doc);
}

// A JSON text parsed into a tree with the reader's messages; a key given twice
// keeps its later value.
inline std::expected<nlohmann::json, Error> parse_json(std::string_view text) {
  return from_json<nlohmann::json>(text);
}

template <class T>
nlohmann::ordered_json to_json_value(const T& value) {
  return encode_value(value);
}

template <class T>
nlohmann::json to_json_sorted_value(const T& value) {
  return to_sorted(encode_value(value));
}

template <class T>
std::string to_json(const T& value, int indent = -1) {
  return dump_json(encode_value(value), indent);
}

template <class T>
std::string to_json_sorted(const T& value, int indent = -1) {
  return dump_json(to_json_sorted_value(value), indent);
}

template <class T>
std::expected<std::string, Error> to_yaml(const T& value) {
  return dump_yaml(encode_value(value));
}

}  // namespace quorix_core::serde
