#include "core/serde/json_tree.hpp"

#include <iterator>

#include "core/serde/node.hpp"

namespace quorix_core::serde {

std::optional<Error> check_json_depth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character can neither end the string nor open anything
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth)
          return Error("recursion limit exceeded",
                       Mark{line, static_cast<std::uint32_t>(i + 1 - line_start)});
        break;
      case ']':
      case '}':
        // An unbalanced close is the parser's to report.
        if (depth > 0) --depth;
        break;
      case '\n':
        ++line;
        line_start = i + 1;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

namespace {

template <class J>
std::expected<J, std::string> parse_checked(std::string_view text,
                                            const typename J::parser_callback_t& callback) {
  if (auto deep = check_json_depth(text)) return std::unexpected(deep->message());
  // The library's reader would end the text at a NUL byte and ignore the rest.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("syntax error: NUL byte in JSON text"));
  try {
    return J::parse(text, callback, /*allow_exceptions=*/true);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_tree(std::string_view text) {
  return parse_checked<nlohmann::json>(text, nullptr);
}

std::expected<nlohmann::ordered_json, std::string> parse_ordered_json_tree(std::string_view text) {
  return parse_checked<nlohmann::ordered_json>(text, nullptr);
}

std::expected<nlohmann::json, std::string> parse_json_tree(
    std::string_view text, const nlohmann::json::parser_callback_t& callback) {
  return parse_checked<nlohmann::json>(text, callback);
}

std::optional<nlohmann::json> json_top_level_scalars(std::string_view text) {
  using Event = nlohmann::json::parse_event_t;
  // `depth` is that of the value starting; only the outermost object is kept.
  auto only_top = [](int depth, Event event, nlohmann::json&) {
    return (event != Event::object_start && event != Event::array_start) || depth == 0;
  };
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  auto tree = nlohmann::json::parse(text, only_top, /*allow_exceptions=*/false);
  if (tree.is_discarded() || !tree.is_object()) return std::nullopt;
  // The parser leaves a skipped member's key behind now and then, holding a discarded value.
  for (auto it = tree.begin(); it != tree.end();) it = it->is_discarded() ? tree.erase(it) : std::next(it);
  return tree;
}

}  // namespace quorix_core::serde
