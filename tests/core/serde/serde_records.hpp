#pragma once
// Records shared by the serde tests: one field of every supported kind.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/serde/serde.hpp"

namespace serde_test {

enum class Color { Red, DarkBlue };
QUORIX_ENUM(Color, "red", "dark_blue")

struct Inner {
  std::string name;
  std::uint16_t port = 0;
  bool operator==(const Inner&) const = default;
};
QUORIX_RECORD(Inner, name, port)

struct Section {
  bool enabled = true;
  std::string path = "dictionary.txt";
  std::vector<std::string> items;
  bool operator==(const Section&) const = default;
};
QUORIX_RECORD_DEFAULTS(Section, enabled, path, items)

// The shape most decoding cases run against: one required key, defaults,
// an optional, an enumeration, a list and a nested record.
struct Probe {
  std::string name;
  std::uint32_t count = 7;
  std::optional<std::string> note;
  Color color = Color::Red;
  std::vector<std::string> tags;
  Section section;
  bool operator==(const Probe&) const = default;
};
constexpr auto serde_record(quorix_core::serde::tag<Probe>) {
  using namespace quorix_core::serde;
  return record<Probe>("Probe", field("name", &Probe::name), field("count", &Probe::count).or_default(),
                       field("note", &Probe::note), field("color", &Probe::color).or_default(),
                       field("tags", &Probe::tags).or_default(),
                       field("section", &Probe::section).or_default());
}

struct Strict {
  std::string id;
  bool operator==(const Strict&) const = default;
};
constexpr auto serde_record(quorix_core::serde::tag<Strict>) {
  using namespace quorix_core::serde;
  return record<Strict>("Strict", RecordOptions{.deny_unknown = true}, field("id", &Strict::id));
}

struct Everything {
  std::string text;
  bool flag = false;
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::optional<std::string> maybe;
  std::optional<std::string> skipped;
  std::vector<std::string> list;
  std::map<std::string, std::int32_t> map;
  quorix_core::serde::OrderedMap<std::string> ordered;
  Inner inner;
  std::optional<Inner> maybe_inner;
  Color color = Color::Red;
  nlohmann::json any;
  nlohmann::ordered_json any_ordered;
  Section section;
  std::string renamed_member;
  bool operator==(const Everything&) const = default;
};
constexpr auto serde_record(quorix_core::serde::tag<Everything>) {
  using namespace quorix_core::serde;
  using E = Everything;
  return record<E>("Everything", RecordOptions{.all_default = true}, field("text", &E::text),
                   field("flag", &E::flag), field("i8", &E::i8), field("i16", &E::i16), field("i32", &E::i32),
                   field("i64", &E::i64), field("u8", &E::u8), field("u16", &E::u16), field("u32", &E::u32),
                   field("u64", &E::u64), field("f32", &E::f32), field("f64", &E::f64),
                   field("maybe", &E::maybe), field("skipped", &E::skipped).skip_if_none(),
                   field("list", &E::list), field("map", &E::map), field("ordered", &E::ordered),
                   field("inner", &E::inner), field("maybe_inner", &E::maybe_inner),
                   field("color", &E::color), field("any", &E::any), field("any_ordered", &E::any_ordered),
                   field("section", &E::section), field("renamed", &E::renamed_member));
}

}  // namespace serde_test

namespace serde_test {

// A union tagged inside its object, read and written by a hand-written codec.
struct Trigger {
  enum class Kind { Manual, Once, Recurring };
  Kind kind = Kind::Manual;
  std::string at;    // Once
  std::string cron;  // Recurring
  bool operator==(const Trigger&) const = default;
};

struct OnceFields {
  std::string at;
};
QUORIX_RECORD(OnceFields, at)
struct RecurringFields {
  std::string cron;
};
QUORIX_RECORD(RecurringFields, cron)

}  // namespace serde_test

template <>
struct quorix_core::serde::Codec<serde_test::Trigger> {
  using T = serde_test::Trigger;
  static constexpr std::string_view kNames[] = {"manual", "once", "recurring"};
  static std::string expecting() { return "internally tagged enum TaskTrigger"; }
  static void decode(const Node& n, T& out, Ctx& ctx) {
    out = T{};
    out.kind = static_cast<T::Kind>(decode_tag(n, "kind", kNames, expecting(), ctx));
    if (out.kind == T::Kind::Once) {
      serde_test::OnceFields f;
      Codec<serde_test::OnceFields>::decode(n, f, ctx);
      out.at = f.at;
    } else if (out.kind == T::Kind::Recurring) {
      serde_test::RecurringFields f;
      Codec<serde_test::RecurringFields>::decode(n, f, ctx);
      out.cron = f.cron;
    }
  }
  static void encode(const T& v, nlohmann::ordered_json& out) {
    out = nlohmann::ordered_json::object();
    out["kind"] = std::string(kNames[static_cast<int>(v.kind)]);
    if (v.kind == T::Kind::Once) out["at"] = v.at;
    if (v.kind == T::Kind::Recurring) out["cron"] = v.cron;
  }
};
