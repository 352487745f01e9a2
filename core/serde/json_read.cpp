// JSON text to a Document through the library's event interface, so that a key
// given twice is seen (a tree would keep only one), integers stay apart from
// floats, and every node knows where it stood.

#include <cstring>
#include <iterator>

#include "core/serde/node.hpp"

namespace quorix_core::serde {
namespace {

// Remembers the last character the parser took, which is where the peers'
// readers place their messages.
struct Tracker {
  const char* begin = nullptr;
  const char* last = nullptr;
  // Cache for turning offsets into line/column without rescanning from the start.
  std::size_t cached_offset = 0;
  std::uint32_t cached_line = 1;
  std::size_t cached_line_start = 0;

  // Line and column of the character at `offset`, column counting it (1-based).
  Mark after(std::size_t offset) {
    if (offset < cached_offset) {
      cached_offset = 0;
      cached_line = 1;
      cached_line_start = 0;
    }
    const char* const stop = begin + offset;
    for (const char* p = begin + cached_offset; p < stop; ++p) {
      p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(stop - p)));
      if (!p) break;
      ++cached_line;
      cached_line_start = static_cast<std::size_t>(p - begin) + 1;
    }
    cached_offset = offset;
    return {cached_line, static_cast<std::uint32_t>(offset + 1 - cached_line_start)};
  }
  std::size_t last_offset() const { return last ? static_cast<std::size_t>(last - begin) : 0; }
};

struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p;
  Tracker* tracker;

  const char& operator*() const {
    tracker->last = p;
    return *p;
  }
  CountingIterator& operator++() {
    ++p;
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++p;
    return copy;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

std::string syntax_message(const std::string& what, const std::string& last_token) {
  auto has = [&](const char* s) { return what.find(s) != std::string::npos; };
  if (has("missing closing quote")) return "EOF while parsing a string";
  if (has("unexpected end of input")) {
    if (has("while parsing object")) return "EOF while parsing an object";
    if (has("while parsing array")) return "EOF while parsing a list";
    return "EOF while parsing a value";
  }
  if (has("expected end of input")) return "trailing characters";
  if (has("number overflow")) return "number out of range";
  if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (has("surrogate")) return "lone leading surrogate in hex escape";
  if (has("forbidden character after backslash") || has("must be followed by 4 hex digits"))
    return "invalid escape";
  if (has("ill-formed UTF-8")) return "invalid unicode code point";
  if (has("invalid number") ||
      (has("invalid literal") && is_number_char(last_token.empty() ? ' ' : last_token[0])))
    return "invalid number";
  if (has("invalid literal")) return "expected ident";
  if (has("while parsing object key")) return "key must be a string";
  if (has("while parsing object separator")) return "expected `:`";
  if (has("while parsing object")) return "expected `,` or `}`";
  if (has("while parsing array")) return "expected `,` or `]`";
  return "expected value";
}

// Children wait on two stacks shared by every open container (values of arrays, key-value pairs
// of objects) and move into their parent in one exact allocation when it closes. Growing each
// container's own vector as its children arrived cost several allocations per object, most of
// a large answer's reading time.
class Builder {
 public:
  explicit Builder(Tracker& t) : t_(t) {}

  using json = nlohmann::json;

  bool null() { return value(Node{}, false); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = v;
    return value(std::move(n), false);
  }
  bool number_integer(json::number_integer_t v) {
    Node n;
    n.kind = Node::Kind::Signed;
    n.signed_value = v;
    return value(std::move(n), true);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.unsigned_value = v;
    return value(std::move(n), true);
  }
  bool number_float(json::number_float_t v, const std::string&) {
    Node n;
    n.kind = Node::Kind::Float;
    n.float_value = v;
    return value(std::move(n), true);
  }
  bool string(std::string& v) {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(v);
    return value(std::move(n), false);
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool key(std::string& k) {
    Node::Member& m = members_.emplace_back();
    m.key.kind = Node::Kind::String;
    m.key.text = std::move(k);
    m.key.end = t_.after(t_.last_offset());
    m.key.start = m.key.end;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
    if (!error_) {
      std::size_t offset = t_.last_offset();
      // A number is only known to end once the character after it was read.
      if (ex.id == 406 && offset > 0 && !is_number_char(t_.begin[offset])) --offset;
      Mark at = t_.last ? t_.after(offset) : Mark{1, 0};
      error_ = Error(syntax_message(ex.what(), last_token), at);
    }
    return false;
  }

  std::optional<Error> error_;
  Node root_;
  std::size_t count_ = 0;

 private:
  struct Open {
    Node node;
    std::size_t first;  // where its children begin on their stack
  };

  bool open(Node::Kind kind) {
    if (static_cast<int>(open_.size()) >= kMaxDepth) {
      error_ = Error("recursion limit exceeded", t_.after(t_.last_offset()));
      return false;
    }
    Open& o = open_.emplace_back();
    o.node.kind = kind;
    o.first = kind == Node::Kind::Array ? items_.size() : members_.size();
    Mark m = t_.after(t_.last_offset());
    o.node.start = {m.line, m.column - 1};
    return true;
  }
  bool close() {
    Open& o = open_.back();
    if (o.node.kind == Node::Kind::Array) {
      o.node.items.assign(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(o.first)),
                          std::make_move_iterator(items_.end()));
      items_.resize(o.first);
    } else {
      o.node.members.assign(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(o.first)),
                            std::make_move_iterator(members_.end()));
      members_.resize(o.first);
    }
    o.node.end = t_.after(t_.last_offset());
    Node n = std::move(o.node);
    open_.pop_back();
    return attach(std::move(n));
  }
  bool value(Node&& n, bool number) {
    std::size_t at = t_.last_offset();
    // A number is only known to end when the next character is read.
    if (number && at > 0 && !is_number_char(t_.begin[at])) --at;
    n.end = t_.after(at);
    n.start = n.end;
    return attach(std::move(n));
  }
  bool attach(Node&& n) {
    ++count_;
    if (open_.empty()) {
      root_ = std::move(n);
    } else if (open_.back().node.kind == Node::Kind::Array) {
      items_.push_back(std::move(n));
    } else {
      // The key came first and waits at the top of the stack.
      members_.back().value = std::move(n);
    }
    return true;
  }

  Tracker& t_;
  std::vector<Open> open_;
  std::vector<Node> items_;
  std::vector<Node::Member> members_;
};

template <class J>
bool convert(const J& v, Node& out, int depth, std::size_t& count) {
  ++count;
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out.kind = Node::Kind::Null;
      break;
    case T::boolean:
      out.kind = Node::Kind::Bool;
      out.boolean = v.template get<bool>();
      break;
    case T::number_integer:
      out.kind = Node::Kind::Signed;
      out.signed_value = v.template get<std::int64_t>();
      break;
    case T::number_unsigned:
      out.kind = Node::Kind::Unsigned;
      out.unsigned_value = v.template get<std::uint64_t>();
      break;
    case T::number_float:
      out.kind = Node::Kind::Float;
      out.float_value = v.template get<double>();
      break;
    case T::string:
      out.kind = Node::Kind::String;
      out.text = v.template get_ref<const std::string&>();
      break;
    case T::binary:
      out.kind = Node::Kind::Array;
      break;
    case T::array:
      if (depth >= kMaxDepth) return false;
      out.kind = Node::Kind::Array;
      out.items.resize(v.size());
      for (std::size_t i = 0; i < v.size(); ++i)
        if (!convert(v[i], out.items[i], depth + 1, count)) return false;
      break;
    case T::object:
      if (depth >= kMaxDepth) return false;
      out.kind = Node::Kind::Object;
      out.members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        Node::Member m;
        m.key.kind = Node::Kind::String;
        m.key.text = it.key();
        if (!convert(it.value(), m.value, depth + 1, count)) return false;
        out.members.push_back(std::move(m));
      }
      break;
  }
  return true;
}

template <class J>
std::expected<Document, Error> tree_document(const J& value) {
  Document doc;
  doc.source = Source::JsonTree;
  if (!convert(value, doc.root, 0, doc.node_count)) return std::unexpected(Error("recursion limit exceeded"));
  return doc;
}

}  // namespace

std::expected<Document, Error> parse_json_document(std::string_view whole) {
  // The tree library's reader ends the text at a NUL byte and would take "1\0garbage" as 1. A
  // NUL is never valid JSON outside a string nor raw inside one, so the text before it is read
  // and the NUL itself is refused.
  const std::size_t nul = whole.find('\0');
  const std::string_view text = whole.substr(0, nul);
  Tracker tracker;
  tracker.begin = whole.data();
  Builder builder(tracker);
  CountingIterator first{text.data(), &tracker};
  CountingIterator last{text.data() + text.size(), &tracker};
  bool ok =
      nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  if (!ok || builder.error_) {
    if (builder.error_) return std::unexpected(*builder.error_);
    return std::unexpected(Error("expected value", tracker.after(tracker.last_offset())));
  }
  if (nul != std::string_view::npos) return std::unexpected(Error("trailing characters", tracker.after(nul)));
  Document doc;
  doc.source = Source::JsonText;
  doc.root = std::move(builder.root_);
  doc.node_count = builder.count_;
  return doc;
}

std::expected<Document, Error> json_tree_document(const nlohmann::json& value) {
  return tree_document(value);
}
std::expected<Document, Error> json_tree_document(const nlohmann::ordered_json& value) {
  return tree_document(value);
}

}  // namespace quorix_core::serde
