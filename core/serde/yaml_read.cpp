// YAML text to a Document through the event interface of libyaml: exactly one
// document, a depth cap, aliases resolved to their anchors without copying, scalars
// kept as written. A reader of the document copies an anchor's content at every
// alias, so the bytes the aliases add are counted here and capped (the decoder also
// bounds how many nodes it visits).

#include <yaml.h>

#include <map>
#include <optional>

#include "core/serde/node.hpp"

namespace quorix_core::serde {
namespace {

Mark mark_of(const yaml_mark_t& m) {
  return {static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
}

std::string parser_error_text(const yaml_parser_t& p) {
  std::string out = p.problem ? p.problem : "unknown error";
  Mark pm = mark_of(p.problem_mark);
  out += " at line " + std::to_string(pm.line) + " column " + std::to_string(pm.column);
  if (p.context) {
    Mark cm = mark_of(p.context_mark);
    out += ", " + std::string(p.context) + " at line " + std::to_string(cm.line) + " column " +
           std::to_string(cm.column);
  }
  return out;
}

struct Parser {
  yaml_parser_t p{};
  yaml_event_t e{};
  bool has_event = false;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() {
    if (has_event) yaml_event_delete(&e);
    yaml_parser_delete(&p);
  }
  bool next() {
    if (has_event) yaml_event_delete(&e);
    has_event = yaml_parser_parse(&p, &e) != 0;
    return has_event;
  }
};

const char* anchor_of(const yaml_event_t& e) {
  switch (e.type) {
    case YAML_SCALAR_EVENT:
      return reinterpret_cast<const char*>(e.data.scalar.anchor);
    case YAML_SEQUENCE_START_EVENT:
      return reinterpret_cast<const char*>(e.data.sequence_start.anchor);
    case YAML_MAPPING_START_EVENT:
      return reinterpret_cast<const char*>(e.data.mapping_start.anchor);
    default:
      return nullptr;
  }
}

struct Open {
  Node node;
  std::optional<std::string> anchor;
  std::optional<Node> pending_key;
  std::size_t expanded = kNodeCost;  // this node and everything in it, aliases expanded
};

struct Anchored {
  const Node* node;
  std::size_t expanded;
};

std::size_t add_capped(std::size_t a, std::size_t b) {
  return a > static_cast<std::size_t>(-1) - b ? static_cast<std::size_t>(-1) : a + b;
}

}  // namespace

std::expected<Document, Error> parse_yaml_document(std::string_view text) {
  Parser parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_parser_set_encoding(&parser.p, YAML_UTF8_ENCODING);

  Document doc;
  doc.source = Source::Yaml;
  std::map<std::string, Anchored, std::less<>> anchors;
  const std::size_t alias_budget = add_capped(text.size(), kAliasAllowance);
  std::size_t alias_bytes = 0;
  std::vector<Open> stack;
  bool have_root = false;
  int documents = 0;

  auto fail = [&](std::string msg, Mark m = {}) { return std::unexpected(Error(std::move(msg), m)); };

  // Places a finished node: into the anchor storage when it carries an anchor,
  // then into its parent (or as the root).
  auto attach = [&](Node n, const std::optional<std::string>& anchor, std::size_t expanded) {
    ++doc.node_count;
    if (anchor) {
      Mark at = n.start;
      auto stored = std::make_unique<Node>(std::move(n));
      anchors[*anchor] = {stored.get(), expanded};
      Node alias;
      alias.kind = Node::Kind::Alias;
      alias.target = stored.get();
      alias.start = alias.end = at;
      doc.anchors.push_back(std::move(stored));
      n = std::move(alias);
    }
    if (stack.empty()) {
      doc.root = std::move(n);
      have_root = true;
      return;
    }
    Open& parent = stack.back();
    parent.expanded = add_capped(parent.expanded, expanded);
    if (parent.node.kind == Node::Kind::Array) {
      parent.node.items.push_back(std::move(n));
    } else if (!parent.pending_key) {
      parent.pending_key = std::move(n);
    } else {
      parent.node.members.push_back({std::move(*parent.pending_key), std::move(n)});
      parent.pending_key.reset();
    }
  };

  for (;;) {
    if (!parser.next()) return fail(parser_error_text(parser.p));
    const yaml_event_t& e = parser.e;
    Mark at = mark_of(e.start_mark);
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        break;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1)
          return fail("deserializing from YAML containing more than one document is not supported");
        break;
      case YAML_STREAM_END_EVENT: {
        if (!have_root) {
          // No content at all reads like a key with nothing after it.
          doc.root.kind = Node::Kind::Scalar;
          doc.root.plain = true;
          doc.root.start = doc.root.end = at;
        }
        return doc;
      }
      case YAML_ALIAS_EVENT: {
        auto name = reinterpret_cast<const char*>(e.data.alias.anchor);
        auto it = anchors.find(std::string_view(name));
        if (it == anchors.end()) return fail("unknown anchor", at);
        alias_bytes = add_capped(alias_bytes, it->second.expanded);
        if (alias_bytes > alias_budget)
          return fail("alias expansion limit exceeded: the aliases would add more than " +
                          std::to_string(alias_budget) + " bytes",
                      at);
        Node n;
        n.kind = Node::Kind::Alias;
        n.target = it->second.node;
        n.start = n.end = at;
        attach(std::move(n), std::nullopt, it->second.expanded);
        break;
      }
      case YAML_SCALAR_EVENT: {
        Node n;
        n.kind = Node::Kind::Scalar;
        n.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        auto tag = reinterpret_cast<const char*>(e.data.scalar.tag);
        bool str_tag = tag && std::string_view(tag) == "tag:yaml.org,2002:str";
        n.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && !str_tag;
        n.start = n.end = at;
        std::optional<std::string> anchor;
        if (auto a = anchor_of(e)) anchor = a;
        const std::size_t expanded = add_capped(kNodeCost, n.text.size());
        attach(std::move(n), anchor, expanded);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (static_cast<int>(stack.size()) >= kMaxDepth) return fail("recursion limit exceeded", at);
        Open o;
        o.node.kind = e.type == YAML_SEQUENCE_START_EVENT ? Node::Kind::Array : Node::Kind::Object;
        o.node.start = o.node.end = at;
        if (auto a = anchor_of(e)) o.anchor = a;
        stack.push_back(std::move(o));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Open o = std::move(stack.back());
        stack.pop_back();
        attach(std::move(o.node), o.anchor, o.expanded);
        break;
      }
      case YAML_NO_EVENT:
        return fail("unexpected end of input");
    }
  }
}

}  // namespace quorix_core::serde
