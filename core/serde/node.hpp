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
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/serde/error.hpp"

namespace quorix_core::serde {

enum class Source : std::uint8_t { JsonText, JsonTree, Yaml };

// The children of an array or object node. Most nodes are scalars, and a large document holds
// tens of thousands of them: an empty list costs one pointer, not a vector, and the list itself
// is allocated only when the node has children.
template <class T>
class Children {
 public:
  Children() = default;
  Children(Children&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  Children& operator=(Children&& other) noexcept {
    if (this != &other) {
      delete list_;
      list_ = std::exchange(other.list_, nullptr);
    }
    return *this;
  }
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  // Instantiated only where a node is destroyed, by which point T is complete.
  ~Children() { delete list_; }

  std::size_t size() const { return list_ ? list_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](std::size_t i) const { return (*list_)[i]; }
  T& operator[](std::size_t i) { return (*list_)[i]; }
  const T* begin() const { return list_ ? list_->data() : nullptr; }
  const T* end() const { return list_ ? list_->data() + list_->size() : nullptr; }
  T* begin() { return list_ ? list_->data() : nullptr; }
  T* end() { return list_ ? list_->data() + list_->size() : nullptr; }

  void push_back(T&& item) { list().push_back(std::move(item)); }
  void reserve(std::size_t n) { list().reserve(n); }
  void resize(std::size_t n) { list().resize(n); }
  template <class It>
  void assign(It first, It last) {
    if (first == last) {
      if (list_) list_->clear();
      return;
    }
    list().assign(first, last);
  }

 private:
  std::vector<T>& list() {
    if (!list_) list_ = new std::vector<T>();
    return *list_;
  }
  std::vector<T>* list_ = nullptr;
};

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
  // One value at a time, chosen by `kind` (Alias: the anchored node, also at the anchor's own
  // place).
  union {
    bool boolean;
    std::int64_t signed_value = 0;
    std::uint64_t unsigned_value;
    double float_value;
    const Node* target;
  };
  std::string text;  // String, Scalar
  Children<Node> items;
  Children<Member> members;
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
