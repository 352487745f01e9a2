#include "core/serde/error.hpp"

#include "core/serde/debug.hpp"
#include "core/serde/number_format.hpp"

namespace quorix_core::serde {

std::string Error::message() const {
  std::string out;
  if (!path_.empty()) {
    out += path_;
    out += ": ";
  }
  out += message_;
  if (mark_.line != 0) {
    out += " at line ";
    out += std::to_string(mark_.line);
    out += " column ";
    out += std::to_string(mark_.column);
  }
  return out;
}

std::string describe(const Unexpected& u, Dialect dialect) {
  using K = Unexpected::Kind;
  switch (u.kind) {
    case K::Null:
      return dialect == Dialect::Json ? "null" : "unit value";
    case K::Bool:
      return u.boolean ? "boolean `true`" : "boolean `false`";
    case K::Signed:
      return "integer `" + std::to_string(u.signed_value) + "`";
    case K::Unsigned:
      return "integer `" + std::to_string(u.unsigned_value) + "`";
    case K::Float:
      return "floating point `" +
             (dialect == Dialect::Json ? format_double(u.float_value) : format_double_plain(u.float_value)) +
             "`";
    case K::Str:
      return "string " + debug_str(u.text);
    case K::Seq:
      return "sequence";
    case K::Map:
      return "map";
    case K::Other:
      return std::string(u.text);
  }
  return {};
}

std::string invalid_type(const Unexpected& u, std::string_view expected, Dialect dialect) {
  return "invalid type: " + describe(u, dialect) + ", expected " + std::string(expected);
}

std::string invalid_value(const Unexpected& u, std::string_view expected, Dialect dialect) {
  return "invalid value: " + describe(u, dialect) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t len, std::string_view expected) {
  return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view got, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `" + std::string(got) + "`, ";
  if (expected.empty()) return out + "there are no variants";
  return out + "expected " + one_of(expected);
}

std::string unknown_field(std::string_view got, std::span<const std::string_view> expected) {
  std::string out = "unknown field `" + std::string(got) + "`, ";
  if (expected.empty()) return out + "there are no fields";
  return out + "expected " + one_of(expected);
}

}  // namespace quorix_core::serde
