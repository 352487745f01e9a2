#pragma once
// How each kind of value is read from a parsed Document and written to a JSON
// tree. A type with its own rules specialises Codec<T> with the three members
// below; everything else (records, enumerations, containers) is provided here.
//
//   template <> struct quorix_core::serde::Codec<MyType> {
//       static void decode(const Node& n, MyType& out, Ctx& ctx);   // ctx.fail(...) on error
//       static void encode(const MyType& v, nlohmann::ordered_json& out);
//       static std::string expecting();                             // "a string", "struct X"
//   };

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/serde/error.hpp"
#include "core/serde/node.hpp"
#include "core/serde/number_format.hpp"
#include "core/serde/record.hpp"

namespace quorix_core::serde {

// What a node holds once aliases are followed and YAML plain scalars resolved.
struct Scalarish {
  enum class Kind : std::uint8_t { Null, Bool, Signed, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
};

struct DecodeFailure {
  Error error;
};

class Ctx {
 public:
  Ctx(Source source, std::size_t node_count);

  Source source() const { return source_; }
  Dialect dialect() const { return source_ == Source::Yaml ? Dialect::Yaml : Dialect::Json; }

  // Follows aliases; counts the work so that nested aliases cannot expand without end.
  const Node& resolve(const Node& n);
  Scalarish classify(const Node& n) const;
  Unexpected unexpected(const Node& n) const;
  // Text of a string node, or of any YAML scalar.
  const std::string* text_of(const Node& n) const;
  bool is_null(const Node& n) const;         // null, ~, or nothing at all
  bool is_empty_plain(const Node& n) const;  // YAML: a key with nothing after it

  // Where a message about this node is placed.
  enum class At : std::uint8_t { Value, End };
  [[noreturn]] void fail(std::string message, const Node& where, At at = At::Value) const;
  [[noreturn]] void fail_invalid_type(const Node& n, std::string_view expected) const;

  void push_key(std::string_view key) { path_.push_back({key, 0, true}); }
  void push_index(std::size_t index) { path_.push_back({{}, index, false}); }
  void pop() { path_.pop_back(); }

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_key;
  };
  std::string path_text() const;

  Source source_;
  std::vector<Segment> path_;
  std::size_t visits_ = 0;
  std::size_t visit_limit_;
};

template <class T, class Enable = void>
struct Codec;

template <class T>
void decode_value(const Node& n, T& out, Ctx& ctx) {
  Codec<T>::decode(ctx.resolve(n), out, ctx);
}

template <class T>
nlohmann::ordered_json encode_value(const T& v) {
  nlohmann::ordered_json out;
  Codec<T>::encode(v, out);
  return out;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---- scalars ---------------------------------------------------------------

template <>
struct Codec<bool> {
  static void decode(const Node& n, bool& out, Ctx& ctx) {
    auto s = ctx.classify(n);
    if (s.kind != Scalarish::Kind::Bool) ctx.fail_invalid_type(n, expecting());
    out = s.boolean;
  }
  static void encode(bool v, nlohmann::ordered_json& out) { out = v; }
  static std::string expecting() { return "a boolean"; }
};

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) struct Codec<I> {
  static std::string expecting() {
    return std::string(std::is_signed_v<I> ? "i" : "u") + std::to_string(sizeof(I) * 8);
  }
  static void decode(const Node& n, I& out, Ctx& ctx) {
    auto s = ctx.classify(n);
    using L = std::numeric_limits<I>;
    if (s.kind == Scalarish::Kind::Unsigned) {
      if (s.unsigned_value > static_cast<std::uint64_t>(L::max()))
        ctx.fail(invalid_value(Unexpected::of_unsigned(s.unsigned_value), expecting(), ctx.dialect()), n);
      out = static_cast<I>(s.unsigned_value);
    } else if (s.kind == Scalarish::Kind::Signed) {
      bool fits = std::is_signed_v<I> ? (s.signed_value >= static_cast<std::int64_t>(L::min()) &&
                                         s.signed_value <= static_cast<std::int64_t>(L::max()))
                                      : (s.signed_value >= 0 && static_cast<std::uint64_t>(s.signed_value) <=
                                                                    static_cast<std::uint64_t>(L::max()));
      if (!fits)
        ctx.fail(invalid_value(Unexpected::of_signed(s.signed_value), expecting(), ctx.dialect()), n);
      out = static_cast<I>(s.signed_value);
    } else {
      ctx.fail_invalid_type(n, expecting());
    }
  }
  static void encode(I v, nlohmann::ordered_json& out) { out = v; }
};

template <class F>
requires std::is_floating_point_v<F>
struct Codec<F> {
  static std::string expecting() { return sizeof(F) == 4 ? "f32" : "f64"; }
  static void decode(const Node& n, F& out, Ctx& ctx) {
    auto s = ctx.classify(n);
    switch (s.kind) {
      case Scalarish::Kind::Float:
        out = static_cast<F>(s.float_value);
        break;
      case Scalarish::Kind::Signed:
        out = static_cast<F>(s.signed_value);
        break;
      case Scalarish::Kind::Unsigned:
        out = static_cast<F>(s.unsigned_value);
        break;
      default:
        ctx.fail_invalid_type(n, expecting());
    }
  }
  static void encode(F v, nlohmann::ordered_json& out) {
    if constexpr (sizeof(F) == 4)
      out = float_to_shortest_double(v);
    else
      out = static_cast<double>(v);
  }
};

template <>
struct Codec<std::string> {
  static std::string expecting() { return "a string"; }
  static void decode(const Node& n, std::string& out, Ctx& ctx) {
    const std::string* t = ctx.text_of(n);
    if (!t) ctx.fail_invalid_type(n, expecting());
    out = *t;
  }
  static void encode(const std::string& v, nlohmann::ordered_json& out) { out = v; }
};

// ---- containers ------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static std::string expecting() { return Codec<T>::expecting(); }
  static void decode(const Node& n, std::optional<T>& out, Ctx& ctx) {
    if (ctx.is_null(n)) {
      out.reset();
      return;
    }
    T value{};
    Codec<T>::decode(n, value, ctx);
    out = std::move(value);
  }
  static void encode(const std::optional<T>& v, nlohmann::ordered_json& out) {
    if (v)
      Codec<T>::encode(*v, out);
    else
      out = nullptr;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expecting() { return "a sequence"; }
  static void decode(const Node& n, std::vector<T>& out, Ctx& ctx) {
    out.clear();
    if (ctx.is_empty_plain(n)) return;
    if (n.kind != Node::Kind::Array) ctx.fail_invalid_type(n, expecting());
    out.reserve(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      ctx.push_index(i);
      T value{};
      decode_value(n.items[i], value, ctx);
      out.push_back(std::move(value));
      ctx.pop();
    }
  }
  static void encode(const std::vector<T>& v, nlohmann::ordered_json& out) {
    out = nlohmann::ordered_json::array();
    for (const auto& item : v) out.push_back(encode_value(item));
  }
};

// Maps keyed by text; a key given twice keeps its later value. `Insert` puts one
// entry into the container.
template <class M, class T>
void decode_map(const Node& n, M& out, Ctx& ctx, auto insert) {
  if (ctx.is_empty_plain(n)) return;
  if (n.kind != Node::Kind::Object) ctx.fail_invalid_type(n, "a map");
  for (const auto& m : n.members) {
    const Node& key = ctx.resolve(m.key);
    const std::string* k = ctx.text_of(key);
    if (!k) ctx.fail_invalid_type(key, "a string");
    ctx.push_key(*k);
    T value{};
    decode_value(m.value, value, ctx);
    insert(out, *k, std::move(value));
    ctx.pop();
  }
}

template <class T, class Cmp, class A>
struct Codec<std::map<std::string, T, Cmp, A>> {
  using M = std::map<std::string, T, Cmp, A>;
  static std::string expecting() { return "a map"; }
  static void decode(const Node& n, M& out, Ctx& ctx) {
    out.clear();
    decode_map<M, T>(n, out, ctx,
                     [](M& m, const std::string& k, T&& v) { m.insert_or_assign(k, std::move(v)); });
  }
  static void encode(const M& v, nlohmann::ordered_json& out) {
    out = nlohmann::ordered_json::object();
    for (const auto& [k, item] : v) out[k] = encode_value(item);
  }
};

template <class T, class H, class E, class A>
struct Codec<std::unordered_map<std::string, T, H, E, A>> {
  using M = std::unordered_map<std::string, T, H, E, A>;
  static std::string expecting() { return "a map"; }
  static void decode(const Node& n, M& out, Ctx& ctx) {
    out.clear();
    decode_map<M, T>(n, out, ctx,
                     [](M& m, const std::string& k, T&& v) { m.insert_or_assign(k, std::move(v)); });
  }
  static void encode(const M& v, nlohmann::ordered_json& out) {
    // Written in key order so that the output does not depend on hashing.
    std::map<std::string_view, const T*> sorted;
    for (const auto& [k, item] : v) sorted.emplace(k, &item);
    out = nlohmann::ordered_json::object();
    for (const auto& [k, item] : sorted) out[std::string(k)] = encode_value(*item);
  }
};

// An ordered map: entries keep the order in which they were read or inserted.
template <class T>
using OrderedMap = std::vector<std::pair<std::string, T>>;

template <class T>
struct Codec<std::vector<std::pair<std::string, T>>> {
  using M = std::vector<std::pair<std::string, T>>;
  static std::string expecting() { return "a map"; }
  static void decode(const Node& n, M& out, Ctx& ctx) {
    out.clear();
    decode_map<M, T>(n, out, ctx, [](M& m, const std::string& k, T&& v) {
      for (auto& e : m)
        if (e.first == k) {
          e.second = std::move(v);
          return;
        }
      m.emplace_back(k, std::move(v));
    });
  }
  static void encode(const M& v, nlohmann::ordered_json& out) {
    out = nlohmann::ordered_json::object();
    for (const auto& [k, item] : v) out[k] = encode_value(item);
  }
};

// ---- JSON values carried as they are ---------------------------------------

void decode_json_value(const Node& n, nlohmann::json& out, Ctx& ctx);
void decode_json_value(const Node& n, nlohmann::ordered_json& out, Ctx& ctx);
nlohmann::ordered_json to_ordered(const nlohmann::json& v);
nlohmann::json to_sorted(const nlohmann::ordered_json& v);

template <>
struct Codec<nlohmann::json> {
  static std::string expecting() { return "any valid JSON value"; }
  static void decode(const Node& n, nlohmann::json& out, Ctx& ctx) { decode_json_value(n, out, ctx); }
  static void encode(const nlohmann::json& v, nlohmann::ordered_json& out) { out = to_ordered(v); }
};

template <>
struct Codec<nlohmann::ordered_json> {
  static std::string expecting() { return "any valid JSON value"; }
  static void decode(const Node& n, nlohmann::ordered_json& out, Ctx& ctx) { decode_json_value(n, out, ctx); }
  static void encode(const nlohmann::ordered_json& v, nlohmann::ordered_json& out) { out = v; }
};

// ---- enumerations ----------------------------------------------------------

// Index of the variant named by a string or a one-key map with a null value.
std::size_t decode_variant_index(const Node& n, std::span<const std::string_view> names, Ctx& ctx);

template <NamedEnum E>
struct Codec<E> {
  static constexpr auto desc = serde_enum(tag<E>{});
  static std::string expecting() { return "enum " + std::string(desc.name); }
  static void decode(const Node& n, E& out, Ctx& ctx) {
    out = desc.variants[decode_variant_index(n, desc.names, ctx)].first;
  }
  static void encode(E v, nlohmann::ordered_json& out) {
    for (const auto& [value, name] : desc.variants)
      if (value == v) {
        out = std::string(name);
        return;
      }
    out = nullptr;
  }
};

template <NamedEnum E>
std::string_view enum_name(E v) {
  for (const auto& [value, name] : Codec<E>::desc.variants)
    if (value == v) return name;
  return {};
}

// ---- helpers for hand-written codecs ----------------------------------------

// The value under `key` in an object node (its last occurrence), or nullptr.
const Node* find_member(const Node& object, std::string_view key, Ctx& ctx);

// A union whose object names its variant under `tag_key` ({"kind": "once", ...}):
// the index of the variant. Not an object: invalid type expecting `expecting`
// ("internally tagged enum X"); no tag: missing field; a tag that is not a
// string: invalid type expecting "variant identifier"; another name: unknown
// variant. The variant's own fields are then read from the same node, where the
// tag is an undefined key and skipped.
std::size_t decode_tag(const Node& object, std::string_view tag_key, std::span<const std::string_view> names,
                       std::string_view expecting, Ctx& ctx);

// ---- records ---------------------------------------------------------------

// Index of a key among the record's keys, or npos.
std::size_t find_key(std::span<const std::string_view> keys, std::string_view key);

template <Record R>
struct Codec<R> {
  static constexpr auto desc = serde_record(tag<R>{});
  static constexpr std::size_t N = decltype(desc)::size;

  static std::string expecting() { return "struct " + std::string(desc.name); }

  template <class F>
  static constexpr bool required(const F& f) {
    return !desc.options.all_default && !(f.flags & kFieldDefault) &&
           !is_optional<typename F::member_type>::value;
  }

  // Absent key: an optional without a default is none, everything else keeps
  // the struct's initial value.
  template <class F>
  static void absent(const F& f, R& out) {
    if constexpr (is_optional<typename F::member_type>::value) {
      if (!desc.options.all_default && !(f.flags & kFieldDefault)) (out.*f.member).reset();
    }
  }

  template <std::size_t I>
  static void decode_field(const Node& n, R& out, Ctx& ctx) {
    const auto& f = std::get<I>(desc.fields);
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    M value{};
    decode_value(n, value, ctx);
    out.*f.member = std::move(value);
  }

  template <std::size_t... I>
  static void decode_at(std::size_t index, const Node& n, R& out, Ctx& ctx, std::index_sequence<I...>) {
    ((I == index ? decode_field<I>(n, out, ctx) : void()), ...);
  }

  static void decode(const Node& n, R& out, Ctx& ctx) {
    constexpr auto seq = std::make_index_sequence<N>{};
    // Only an object is a record. Read by position, an array would give every value it
    // leaves out its default: `[]` in place of the configuration would reset every setting.
    bool empty = ctx.is_empty_plain(n);
    if (desc.options.positional && n.kind == Node::Kind::Array) {
      decode_positional(n, out, ctx, seq);
      return;
    }
    if (n.kind != Node::Kind::Object && !empty) ctx.fail_invalid_type(n, expecting());
    std::array<bool, N> seen{};
    if (!empty) {
      for (const auto& m : n.members) {
        const Node& key = ctx.resolve(m.key);
        const std::string* k = ctx.text_of(key);
        if (!k) ctx.fail_invalid_type(key, "field identifier");
        std::size_t i = find_key(desc.keys, *k);
        if (i == static_cast<std::size_t>(-1)) {
          if (desc.options.deny_unknown) ctx.fail(unknown_field(*k, desc.keys), key);
          continue;
        }
        if (seen[i]) {
          if (ctx.source() == Source::Yaml)
            ctx.fail(duplicate_field(*k), n);
          else
            ctx.fail(duplicate_field(*k), key, Ctx::At::End);
        }
        seen[i] = true;
        ctx.push_key(*k);
        decode_at(i, m.value, out, ctx, seq);
        ctx.pop();
      }
    }
    finish(seen, n, out, ctx, seq);
  }

  // Only records that opt in come here (RecordOptions::positional).
  template <std::size_t... I>
  static void decode_positional(const Node& n, R& out, Ctx& ctx, std::index_sequence<I...> seq) {
    const std::size_t given = n.items.size();
    const std::string shape = expecting() + " with " + std::to_string(N) + " elements";
    if (given > N) ctx.fail(invalid_length(given, "fewer elements in array"), n, Ctx::At::End);
    std::array<bool, N> seen{};
    for (std::size_t i = 0; i < given; ++i) {
      ctx.push_index(i);
      decode_at(i, n.items[i], out, ctx, seq);
      ctx.pop();
      seen[i] = true;
    }
    (
        [&] {
          if (seen[I]) return;
          const auto& f = std::get<I>(desc.fields);
          if (required(f)) ctx.fail(invalid_length(given, shape), n, Ctx::At::End);
          absent(f, out);
        }(),
        ...);
  }

  template <std::size_t... I>
  static void finish(const std::array<bool, N>& seen, const Node& n, R& out, Ctx& ctx,
                     std::index_sequence<I...>) {
    (
        [&] {
          if (seen[I]) return;
          const auto& f = std::get<I>(desc.fields);
          if (required(f)) ctx.fail(missing_field(f.key), n, Ctx::At::End);
          absent(f, out);
        }(),
        ...);
  }

  static void encode(const R& v, nlohmann::ordered_json& out) {
    out = nlohmann::ordered_json::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = typename std::remove_cvref_t<decltype(f)>::member_type;
                if constexpr (is_optional<M>::value) {
                  if ((f.flags & kFieldSkipIfNone) && !(v.*f.member)) return;
                }
                out[std::string(f.key)] = encode_value(v.*f.member);
              }(),
              ...);
        },
        desc.fields);
  }
};

}  // namespace quorix_core::serde
