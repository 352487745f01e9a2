#include "core/serde/json_tree.hpp"

#include <unordered_set>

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

namespace {

// A forward-only walk over JSON text that finds where values end without judging them.
struct ValueSkipper {
  std::string_view text;
  std::size_t at = 0;

  bool done() const { return at >= text.size(); }
  char next() const { return text[at]; }

  void skip_space() {
    while (!done() && (next() == ' ' || next() == '\t' || next() == '\n' || next() == '\r')) ++at;
  }
  // From the opening quote to just past the closing one; false when the text ends first.
  bool skip_string() {
    ++at;
    while (!done()) {
      const char c = text[at++];
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }
  // An array or object, by counting brackets outside strings: no recursion, any depth.
  bool skip_nested() {
    std::size_t depth = 0;
    while (!done()) {
      const char c = next();
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      ++at;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  }
  // A number, literal or stray word: up to the next delimiter.
  void skip_bare() {
    while (!done()) {
      const char c = next();
      if (c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
      ++at;
    }
  }
};

}  // namespace

std::optional<nlohmann::json> json_top_level_scalars(std::string_view text, std::vector<std::string>* keys) {
  ValueSkipper walk{text};
  if (text.starts_with("\xEF\xBB\xBF")) walk.at = 3;  // a byte-order mark, as the strict reader allows
  walk.skip_space();
  if (walk.done() || walk.next() != '{') return std::nullopt;
  ++walk.at;
  auto members = nlohmann::json::object();
  std::unordered_set<std::string> seen;
  for (;;) {
    walk.skip_space();
    if (walk.done() || walk.next() != '"') break;
    const std::size_t key_start = walk.at;
    if (!walk.skip_string()) break;
    auto key = parse_json_tree(text.substr(key_start, walk.at - key_start));
    walk.skip_space();
    if (walk.done() || walk.next() != ':') break;
    ++walk.at;
    walk.skip_space();
    if (walk.done()) break;
    const std::size_t value_start = walk.at;
    const char first = walk.next();
    const bool nested = first == '{' || first == '[';
    if (first == '"') {
      if (!walk.skip_string()) break;
    } else if (nested) {
      if (!walk.skip_nested()) break;
    } else {
      walk.skip_bare();
    }
    if (key && key->is_string()) {
      const auto& name = key->get_ref<const std::string&>();
      if (keys) keys->push_back(name);
      if (!seen.insert(name).second) {
        members.erase(name);
      } else {
        if (!nested) {
          if (auto value = parse_json_tree(text.substr(value_start, walk.at - value_start)))
            members[name] = std::move(*value);
        }
      }
    }
    walk.skip_space();
    if (walk.done() || walk.next() != ',') break;
    ++walk.at;
  }
  return members;
}

}  // namespace quorix_core::serde
