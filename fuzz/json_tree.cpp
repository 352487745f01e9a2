// JSON from outside parsed into a tree (page messages, HTTP bodies, files, socket lines): the
// depth limit holds, a tree writes back to text that parses to the same tree, and the reader of
// a refused message's top level keeps scalars only.
#include <algorithm>
#include <vector>

#include "core/serde/json_tree.hpp"
#include "core/serde/json_write.hpp"
#include "core/serde/node.hpp"
#include "fuzz/support/check.hpp"

namespace serde = quorix_core::serde;

namespace {

// Depth of a tree without recursing into it.
std::size_t depth_of(const nlohmann::json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) todo.push_back({&child, depth + 1});
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorix_fuzz::as_text(data, size);
  const bool too_deep = serde::check_json_depth(text).has_value();

  auto tree = serde::parse_json_tree(text);
  auto ordered = serde::parse_ordered_json_tree(text);
  FUZZ_CHECK(tree.has_value() == ordered.has_value());
  if (too_deep) FUZZ_CHECK(!tree && !tree.error().empty());
  if (tree) {
    FUZZ_CHECK(depth_of(*tree) <= static_cast<std::size_t>(serde::kMaxDepth));
    const std::string written = serde::dump_json(*tree);
    auto again = serde::parse_json_tree(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(serde::dump_json(*again) == written);
  }

  if (auto top = serde::json_top_level_scalars(text)) {
    FUZZ_CHECK(top->is_object());
    for (const auto& [key, value] : top->items()) FUZZ_CHECK(!value.is_structured() && !value.is_discarded());
  }
  return 0;
}
