#include "core/serde/codec.hpp"

#include "core/serde/scalar.hpp"

namespace quorix_core::serde {

Ctx::Ctx(Source source, std::size_t node_count)
    : source_(source),
      // Aliases may repeat a subtree, but not without bound: a document may cost
      // at most a hundred times its own size to read.
      visit_limit_(source == Source::Yaml ? 100 * node_count + 10000 : static_cast<std::size_t>(-1)) {}

const Node& Ctx::resolve(const Node& n) {
  const Node* p = &n;
  while (p->kind == Node::Kind::Alias) p = p->target;
  if (++visits_ > visit_limit_) fail("repetition limit exceeded", n);
  return *p;
}

Scalarish Ctx::classify(const Node& n) const {
  Scalarish s;
  using K = Scalarish::Kind;
  switch (n.kind) {
    case Node::Kind::Null:
      s.kind = K::Null;
      break;
    case Node::Kind::Bool:
      s.kind = K::Bool;
      s.boolean = n.boolean;
      break;
    case Node::Kind::Signed:
      s.kind = K::Signed;
      s.signed_value = n.signed_value;
      break;
    case Node::Kind::Unsigned:
      s.kind = K::Unsigned;
      s.unsigned_value = n.unsigned_value;
      break;
    case Node::Kind::Float:
      s.kind = K::Float;
      s.float_value = n.float_value;
      break;
    case Node::Kind::String:
      s.kind = K::String;
      break;
    case Node::Kind::Array:
      s.kind = K::Array;
      break;
    case Node::Kind::Object:
      s.kind = K::Object;
      break;
    case Node::Kind::Alias:
      return classify(*n.target);
    case Node::Kind::Scalar: {
      if (!n.plain) {
        s.kind = K::String;
        break;
      }
      PlainScalar p = resolve_plain(n.text);
      s.boolean = p.boolean;
      s.signed_value = p.signed_value;
      s.unsigned_value = p.unsigned_value;
      s.float_value = p.float_value;
      switch (p.kind) {
        case PlainScalar::Kind::Null:
          s.kind = K::Null;
          break;
        case PlainScalar::Kind::Bool:
          s.kind = K::Bool;
          break;
        case PlainScalar::Kind::Signed:
          s.kind = K::Signed;
          break;
        case PlainScalar::Kind::Unsigned:
          s.kind = K::Unsigned;
          break;
        case PlainScalar::Kind::Float:
          s.kind = K::Float;
          break;
        case PlainScalar::Kind::String:
          s.kind = K::String;
          break;
      }
      break;
    }
  }
  return s;
}

Unexpected Ctx::unexpected(const Node& n) const {
  auto s = classify(n);
  using K = Scalarish::Kind;
  switch (s.kind) {
    case K::Null:
      return Unexpected::null();
    case K::Bool:
      return Unexpected::of_bool(s.boolean);
    case K::Signed:
      return Unexpected::of_signed(s.signed_value);
    case K::Unsigned:
      return Unexpected::of_unsigned(s.unsigned_value);
    case K::Float:
      return Unexpected::of_float(s.float_value);
    case K::String:
      return Unexpected::of_str(n.kind == Node::Kind::Alias ? n.target->text : n.text);
    case K::Array:
      return Unexpected::seq();
    case K::Object:
      return Unexpected::map();
  }
  return Unexpected::null();
}

const std::string* Ctx::text_of(const Node& n) const {
  if (n.kind == Node::Kind::String || n.kind == Node::Kind::Scalar) return &n.text;
  if (n.kind == Node::Kind::Alias) return text_of(*n.target);
  return nullptr;
}

bool Ctx::is_null(const Node& n) const { return classify(n).kind == Scalarish::Kind::Null; }

bool Ctx::is_empty_plain(const Node& n) const {
  return n.kind == Node::Kind::Scalar && n.plain && n.text.empty();
}

std::string Ctx::path_text() const {
  std::string out;
  for (const auto& seg : path_) {
    if (seg.is_key) {
      if (!out.empty()) out += ".";
      out += seg.key;
    } else {
      if (out.empty()) out = ".";
      out += "[" + std::to_string(seg.index) + "]";
    }
  }
  return out;
}

void Ctx::fail(std::string message, const Node& where, At at) const {
  Mark mark;
  std::string path;
  switch (source_) {
    case Source::JsonTree:
      break;
    case Source::Yaml:
      mark = where.start;
      path = path_text();
      break;
    case Source::JsonText: {
      bool container = where.kind == Node::Kind::Array || where.kind == Node::Kind::Object;
      mark = (at == At::Value && container) ? where.start : where.end;
      break;
    }
  }
  throw DecodeFailure{Error(std::move(message), mark, std::move(path))};
}

void Ctx::fail_invalid_type(const Node& n, std::string_view expected) const {
  fail(invalid_type(unexpected(n), expected, dialect()), n);
}

namespace {

template <class J>
void to_json_tree(const Node& raw, J& out, Ctx& ctx, int depth) {
  if (depth > kMaxDepth) ctx.fail("recursion limit exceeded", raw);
  const Node& n = ctx.resolve(raw);
  switch (n.kind) {
    case Node::Kind::Array:
      out = J::array();
      for (const auto& item : n.items) {
        J v;
        to_json_tree(item, v, ctx, depth + 1);
        out.push_back(std::move(v));
      }
      return;
    case Node::Kind::Object:
      out = J::object();
      for (const auto& m : n.members) {
        const Node& key = ctx.resolve(m.key);
        const std::string* k = ctx.text_of(key);
        if (!k) ctx.fail_invalid_type(key, "a string");
        J v;
        to_json_tree(m.value, v, ctx, depth + 1);
        out[*k] = std::move(v);
      }
      return;
    case Node::Kind::String:
      out = n.text;
      return;
    default:
      break;
  }
  auto s = ctx.classify(n);
  switch (s.kind) {
    case Scalarish::Kind::Null:
      out = nullptr;
      break;
    case Scalarish::Kind::Bool:
      out = s.boolean;
      break;
    case Scalarish::Kind::Signed:
      out = s.signed_value;
      break;
    case Scalarish::Kind::Unsigned:
      out = s.unsigned_value;
      break;
    case Scalarish::Kind::Float:
      out = s.float_value;
      break;
    default:
      out = n.text;
      break;
  }
}

template <class From, class To>
void convert_tree(const From& v, To& out) {
  if (v.is_object()) {
    out = To::object();
    for (auto it = v.begin(); it != v.end(); ++it) convert_tree(it.value(), out[it.key()]);
  } else if (v.is_array()) {
    out = To::array();
    for (const auto& item : v) {
      To t;
      convert_tree(item, t);
      out.push_back(std::move(t));
    }
  } else if (v.is_string()) {
    out = v.template get_ref<const std::string&>();
  } else if (v.is_boolean()) {
    out = v.template get<bool>();
  } else if (v.is_number_unsigned()) {
    out = v.template get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    out = v.template get<std::int64_t>();
  } else if (v.is_number_float()) {
    out = v.template get<double>();
  } else {
    out = nullptr;
  }
}

}  // namespace

void decode_json_value(const Node& n, nlohmann::json& out, Ctx& ctx) { to_json_tree(n, out, ctx, 0); }
void decode_json_value(const Node& n, nlohmann::ordered_json& out, Ctx& ctx) { to_json_tree(n, out, ctx, 0); }

nlohmann::ordered_json to_ordered(const nlohmann::json& v) {
  nlohmann::ordered_json out;
  convert_tree(v, out);
  return out;
}

nlohmann::json to_sorted(const nlohmann::ordered_json& v) {
  nlohmann::json out;
  convert_tree(v, out);
  return out;
}

std::size_t find_key(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return i;
  return static_cast<std::size_t>(-1);
}

const Node* find_member(const Node& object, std::string_view key, Ctx& ctx) {
  const Node* found = nullptr;
  for (const auto& m : object.members) {
    const std::string* k = ctx.text_of(ctx.resolve(m.key));
    if (k && *k == key) found = &m.value;
  }
  return found;
}

std::size_t decode_tag(const Node& object, std::string_view tag_key, std::span<const std::string_view> names,
                       std::string_view expecting, Ctx& ctx) {
  if (object.kind != Node::Kind::Object) ctx.fail_invalid_type(object, expecting);
  const Node* tag = nullptr;
  for (const auto& m : object.members) {
    const std::string* k = ctx.text_of(ctx.resolve(m.key));
    if (!k || *k != tag_key) continue;
    if (tag) {
      if (ctx.source() == Source::Yaml) ctx.fail(duplicate_field(tag_key), object);
      ctx.fail(duplicate_field(tag_key), m.key, Ctx::At::End);
    }
    tag = &m.value;
  }
  if (!tag) ctx.fail(missing_field(tag_key), object, Ctx::At::End);
  const Node& value = ctx.resolve(*tag);
  const std::string* name = ctx.text_of(value);
  if (!name) ctx.fail_invalid_type(value, "variant identifier");
  std::size_t i = find_key(names, *name);
  if (i == static_cast<std::size_t>(-1)) ctx.fail(unknown_variant(*name, names), value);
  return i;
}

TaggedVariant decode_tag_or_sequence(const Node& n, std::string_view tag_key,
                                     std::span<const std::string_view> names, std::string_view expecting,
                                     Ctx& ctx) {
  if (n.kind != Node::Kind::Array) return {decode_tag(n, tag_key, names, expecting, ctx), false};
  if (n.items.empty()) ctx.fail(missing_field(tag_key), n, Ctx::At::End);
  const Node& value = ctx.resolve(n.items[0]);
  const std::string* name = ctx.text_of(value);
  if (!name) ctx.fail_invalid_type(value, "variant identifier");
  std::size_t i = find_key(names, *name);
  if (i == static_cast<std::size_t>(-1)) ctx.fail(unknown_variant(*name, names), value);
  return {i, true};
}

std::string fields_expected(std::string_view what, std::size_t count) {
  return std::string(what) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string elements_in_sequence(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

std::size_t decode_variant_index(const Node& n, std::span<const std::string_view> names, Ctx& ctx) {
  auto lookup = [&](const Node& at, const std::string& name) {
    std::size_t i = find_key(names, name);
    if (i == static_cast<std::size_t>(-1)) ctx.fail(unknown_variant(name, names), at);
    return i;
  };
  if (const std::string* t = ctx.text_of(n)) return lookup(n, *t);
  if (n.kind == Node::Kind::Object) {
    if (n.members.size() != 1)
      ctx.fail(invalid_value(Unexpected::map(), "map with a single key", ctx.dialect()), n);
    const Node& key = ctx.resolve(n.members[0].key);
    const std::string* k = ctx.text_of(key);
    if (!k) ctx.fail_invalid_type(key, "variant identifier");
    std::size_t i = lookup(key, *k);
    const Node& value = ctx.resolve(n.members[0].value);
    if (!ctx.is_null(value)) ctx.fail_invalid_type(value, "unit");
    return i;
  }
  ctx.fail_invalid_type(n, ctx.source() == Source::Yaml ? "string or singleton map" : "string or map");
}

}  // namespace quorix_core::serde
