#pragma once
// The one error type of strict record reading. Its display text follows the
// wording users and peers already know from the readers this system talks to:
// "missing field `x`", "invalid type: string \"a\", expected u32", ... with an
// optional " at line L column C" and, for YAML, a "path: " prefix.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorix_core::serde {

// 1-based line and column; line 0 means "no position" (a decoded JSON tree has none).
struct Mark {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Mark mark = {}, std::string path = {})
      : message_(std::move(message)), mark_(mark), path_(std::move(path)) {}

  // The display text: "[path: ]reason[ at line L column C]".
  std::string message() const;
  // The reason alone, without path and position.
  const std::string& reason() const { return message_; }
  Mark mark() const { return mark_; }
  const std::string& path() const { return path_; }

  friend bool operator==(const Error& a, const Error& b) { return a.message() == b.message(); }

 private:
  std::string message_;
  Mark mark_;
  std::string path_;
};

// What a received value was, as these messages describe it.
struct Unexpected {
  enum class Kind : std::uint8_t { Null, Bool, Signed, Unsigned, Float, Str, Seq, Map, Other };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string_view text;  // Str: the string; Other: the description itself

  static Unexpected null() { return {}; }
  static Unexpected of_bool(bool b) {
    Unexpected u;
    u.kind = Kind::Bool;
    u.boolean = b;
    return u;
  }
  static Unexpected of_signed(std::int64_t v) {
    Unexpected u;
    u.kind = Kind::Signed;
    u.signed_value = v;
    return u;
  }
  static Unexpected of_unsigned(std::uint64_t v) {
    Unexpected u;
    u.kind = Kind::Unsigned;
    u.unsigned_value = v;
    return u;
  }
  static Unexpected of_float(double v) {
    Unexpected u;
    u.kind = Kind::Float;
    u.float_value = v;
    return u;
  }
  static Unexpected of_str(std::string_view s) {
    Unexpected u;
    u.kind = Kind::Str;
    u.text = s;
    return u;
  }
  static Unexpected seq() {
    Unexpected u;
    u.kind = Kind::Seq;
    return u;
  }
  static Unexpected map() {
    Unexpected u;
    u.kind = Kind::Map;
    return u;
  }
  static Unexpected other(std::string_view what) {
    Unexpected u;
    u.kind = Kind::Other;
    u.text = what;
    return u;
  }
};

// The JSON reader says "null" and prints floats in their shortest form; the YAML
// reader says "unit value" and prints floats in plain decimal.
enum class Dialect : std::uint8_t { Json, Yaml };

std::string describe(const Unexpected& u, Dialect dialect);

// Message builders (texts only; positions are added by the reader).
std::string invalid_type(const Unexpected& u, std::string_view expected, Dialect dialect);
std::string invalid_value(const Unexpected& u, std::string_view expected, Dialect dialect);
std::string invalid_length(std::size_t len, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view got, std::span<const std::string_view> expected);
std::string unknown_field(std::string_view got, std::span<const std::string_view> expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

}  // namespace quorix_core::serde
