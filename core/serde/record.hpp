#pragma once
// Describing a record once for reading and writing, in JSON and YAML.
//
//   struct Modes { std::string target = "English"; int rounds = 3; };
//   QUORIX_RECORD_DEFAULTS(Modes, target, rounds)   // every key optional, defaults from the struct
//
//   struct Token { std::string token; std::int64_t exp = 0; std::optional<std::string> note; };
//   QUORIX_RECORD(Token, token, exp, note)          // required unless std::optional
//
// Renamed keys and per-field options use the long form, in the record's namespace:
//
//   constexpr auto serde_record(quorix_core::serde::tag<Req>) {
//       using namespace quorix_core::serde;
//       return record<Req>("JsonRpcRequest",
//                          field("jsonrpc", &Req::jsonrpc),
//                          field("params", &Req::params).skip_if_none(),
//                          field("sessionId", &Req::session_id),
//                          field("enabled", &Req::enabled).or_default());
//   }
//
// record<R>(name, RecordOptions{.all_default = true, .deny_unknown = true}, fields...) sets
// the record-wide options. An absent optional is none, an absent defaulted key keeps
// the struct's initial value, an absent required key is "missing field `k`"; null is
// none for an optional and an error for everything else.
//
// Enumerations read and write their names:
//   enum class RunStatus { Running, Success };
//   QUORIX_ENUM(RunStatus, "running", "success")    // names in the order of the values 0, 1, ...
// or, for other values, serde_enum(tag<E>) returning enum_variants<E>("E", {{E::A, "a"}, ...}).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

namespace quorix_core::serde {

template <class T>
struct tag {
  using type = T;
};

enum FieldFlag : std::uint8_t {
  kFieldDefault = 1,     // absent: keep the struct's own initial value
  kFieldSkipIfNone = 2,  // an empty std::optional is left out when written
};

template <class R, class M>
struct Field {
  using record_type = R;
  using member_type = M;
  std::string_view key;
  M R::*member;
  std::uint8_t flags = 0;

  constexpr Field skip_if_none() const {
    Field f = *this;
    f.flags |= kFieldSkipIfNone;
    return f;
  }
  constexpr Field or_default() const {
    Field f = *this;
    f.flags |= kFieldDefault;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member, 0};
}

struct RecordOptions {
  bool all_default = false;   // every key optional (a section of the configuration)
  bool deny_unknown = false;  // an undefined key is an error instead of being skipped
  // An array of the values in field order is read too: values left out at the end are
  // absent keys (required ones fail with "invalid length"), a surplus value fails.
  bool positional = false;
};

template <class R, class... F>
struct RecordDesc {
  static constexpr std::size_t size = sizeof...(F);
  std::string_view name;
  RecordOptions options;
  std::tuple<F...> fields;
  std::array<std::string_view, sizeof...(F)> keys;
};

template <class R, class... F>
constexpr RecordDesc<R, F...> record(std::string_view name, RecordOptions options, F... fields) {
  return {name, options, std::tuple<F...>(fields...), {fields.key...}};
}

template <class R, class... F>
requires(!std::is_same_v<std::tuple_element_t<0, std::tuple<F..., int>>,
                         RecordOptions>) constexpr RecordDesc<R, F...> record(std::string_view name,
                                                                              F... fields) {
  return {name, RecordOptions{}, std::tuple<F...>(fields...), {fields.key...}};
}

template <class E, std::size_t N>
struct EnumDesc {
  std::string_view name;
  std::array<std::pair<E, std::string_view>, N> variants;
  std::array<std::string_view, N> names;
};

template <class E, std::size_t N>
constexpr EnumDesc<E, N> enum_names(std::string_view name, const std::string_view (&names)[N]) {
  EnumDesc<E, N> d{name, {}, {}};
  for (std::size_t i = 0; i < N; ++i) {
    d.variants[i] = {static_cast<E>(i), names[i]};
    d.names[i] = names[i];
  }
  return d;
}

template <class E, std::size_t N>
constexpr EnumDesc<E, N> enum_variants(std::string_view name,
                                       const std::pair<E, std::string_view> (&variants)[N]) {
  EnumDesc<E, N> d{name, {}, {}};
  for (std::size_t i = 0; i < N; ++i) {
    d.variants[i] = variants[i];
    d.names[i] = variants[i].second;
  }
  return d;
}

template <class T>
concept Record = requires {
  serde_record(tag<T>{});
};

template <class T>
concept NamedEnum = std::is_enum_v<T> && requires {
  serde_enum(tag<T>{});
};

}  // namespace quorix_core::serde

// Preprocessor iteration over the member names (up to 64).
#define QUORIX_SERDE_PARENS ()
#define QUORIX_SERDE_EXPAND(...) \
  QUORIX_SERDE_EXPAND3(QUORIX_SERDE_EXPAND3(QUORIX_SERDE_EXPAND3(QUORIX_SERDE_EXPAND3(__VA_ARGS__))))
#define QUORIX_SERDE_EXPAND3(...) \
  QUORIX_SERDE_EXPAND2(QUORIX_SERDE_EXPAND2(QUORIX_SERDE_EXPAND2(QUORIX_SERDE_EXPAND2(__VA_ARGS__))))
#define QUORIX_SERDE_EXPAND2(...) \
  QUORIX_SERDE_EXPAND1(QUORIX_SERDE_EXPAND1(QUORIX_SERDE_EXPAND1(QUORIX_SERDE_EXPAND1(__VA_ARGS__))))
#define QUORIX_SERDE_EXPAND1(...) __VA_ARGS__
#define QUORIX_SERDE_FIELDS(T, ...) \
  __VA_OPT__(QUORIX_SERDE_EXPAND(QUORIX_SERDE_FIELDS_HELPER(T, __VA_ARGS__)))
#define QUORIX_SERDE_FIELDS_HELPER(T, a, ...) \
  ::quorix_core::serde::field(#a, &T::a)      \
      __VA_OPT__(, QUORIX_SERDE_FIELDS_AGAIN QUORIX_SERDE_PARENS(T, __VA_ARGS__))
#define QUORIX_SERDE_FIELDS_AGAIN() QUORIX_SERDE_FIELDS_HELPER

#define QUORIX_RECORD_WITH(Type, options, ...)                                                         \
  [[maybe_unused]] constexpr auto serde_record(::quorix_core::serde::tag<Type>) {                      \
    return ::quorix_core::serde::record<Type>(#Type, options, QUORIX_SERDE_FIELDS(Type, __VA_ARGS__)); \
  }
#define QUORIX_RECORD(Type, ...) QUORIX_RECORD_WITH(Type, ::quorix_core::serde::RecordOptions{}, __VA_ARGS__)
#define QUORIX_RECORD_DEFAULTS(Type, ...) \
  QUORIX_RECORD_WITH(Type, (::quorix_core::serde::RecordOptions{.all_default = true}), __VA_ARGS__)

#define QUORIX_ENUM(Type, ...)                                                  \
  [[maybe_unused]] constexpr auto serde_enum(::quorix_core::serde::tag<Type>) { \
    return ::quorix_core::serde::enum_names<Type>(#Type, {__VA_ARGS__});        \
  }
