#pragma once
// A parsed document as the strict decoder walks it: members in the order the
// source gives them (duplicates kept, so they can be reported), integers kept
// apart from floats, YAML scalars kept as written until the target type is known,
// and positions for messages.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/serde/error.hpp"

namespace quorix_core::serde {

enum class Source : std::uint8_t { JsonText, JsonTree, Yaml };

struct Node {
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    Signed,
    Unsigned,
    Float,
    String,
    Array,
    Object,
    Scalar,
    Alias
  };
  struct Member;

  Kind kind = Kind::Null;
  // Scalar (YAML): written without quotes, so "true", "12" and "~" are not text.
  bool plain = false;
  bool boolean = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string text;  // String, Scalar
  std::vector<Node> items;
  std::vector<Member> members;
  // Alias (YAML): the anchored node, also at the anchor's own place.
  const Node* target = nullptr;
  // JSON text: `start` is the position before the first character, `end` that of
  // the last one; YAML: both are where the node begins.
  Mark start, end;
};

struct Node::Member {
  Node key;
  Node value;
};

struct Document {
  Node root;
  Source source = Source::JsonTree;
  std::size_t node_count = 0;
  // Anchored YAML nodes; aliases point into this storage.
  std::vector<std::unique_ptr<Node>> anchors;
};

// Nesting deeper than this fails with "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

// YAML aliases repeat their anchor's content wherever a reader copies it out. Together
// they may add at most the document's own length plus kAliasAllowance bytes, counting
// each node as its text plus kNodeCost; more fails with "alias expansion limit
// exceeded: ...". The alias count alone would let a few aliases of one large string
// take gigabytes.
inline constexpr std::size_t kAliasAllowance = std::size_t{4} << 20;
inline constexpr std::size_t kNodeCost = 16;

std::expected<Document, Error> parse_json_document(std::string_view text);
std::expected<Document, Error> parse_yaml_document(std::string_view text);
std::expected<Document, Error> json_tree_document(const nlohmann::json& value);
std::expected<Document, Error> json_tree_document(const nlohmann::ordered_json& value);

}  // namespace quorix_core::serde
