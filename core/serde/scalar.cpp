#include "core/serde/scalar.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace quorix_core::serde {
namespace {

bool all_of(std::string_view s, auto pred) {
  for (char c : s)
    if (!pred(c)) return false;
  return !s.empty();
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Parses digits in `base` with an optional sign already removed.
bool parse_unsigned(std::string_view digits, int base, std::uint64_t& out) {
  if (digits.empty()) return false;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
  return res.ec == std::errc() && res.ptr == digits.data() + digits.size();
}

bool signed_from(bool negative, std::uint64_t magnitude, PlainScalar& out) {
  if (!negative) {
    out.kind = PlainScalar::Kind::Unsigned;
    out.unsigned_value = magnitude;
    return true;
  }
  if (magnitude > std::uint64_t{1} << 63) return false;
  out.kind = PlainScalar::Kind::Signed;
  out.signed_value = magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                           : -static_cast<std::int64_t>(magnitude);
  return true;
}

}  // namespace

PlainScalar resolve_plain(std::string_view s) {
  PlainScalar r;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    r.kind = PlainScalar::Kind::Null;
    return r;
  }
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    r.kind = PlainScalar::Kind::Bool;
    r.boolean = s[0] == 't' || s[0] == 'T';
    return r;
  }
  bool negative = s[0] == '-';
  std::string_view body = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  std::uint64_t mag = 0;
  for (auto [prefix, base] :
       std::array<std::pair<std::string_view, int>, 3>{{{"0x", 16}, {"0o", 8}, {"0b", 2}}}) {
    if (body.starts_with(prefix) && parse_unsigned(body.substr(2), base, mag) &&
        signed_from(negative, mag, r))
      return r;
  }
  if (all_of(body, is_digit)) {
    // Leading zeros make text, not an octal number.
    if (body.size() > 1 && body[0] == '0') return r;
    if (parse_unsigned(body, 10, mag) && signed_from(negative, mag, r)) return r;
    r.kind = PlainScalar::Kind::Float;
    r.float_value = std::strtod(std::string(s).c_str(), nullptr);
    return r;
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    r.kind = PlainScalar::Kind::Float;
    r.float_value = negative ? -HUGE_VAL : HUGE_VAL;
    return r;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    r.kind = PlainScalar::Kind::Float;
    r.float_value = std::numeric_limits<double>::quiet_NaN();
    return r;
  }
  if (is_core_float(s)) {
    double v = std::strtod(std::string(s).c_str(), nullptr);
    if (std::isfinite(v)) {
      r.kind = PlainScalar::Kind::Float;
      r.float_value = v;
    }
    return r;
  }
  return r;
}

bool plain_would_change(std::string_view s) {
  if (resolve_plain(s).kind != PlainScalar::Kind::String) return true;
  static constexpr std::string_view yaml11_words[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                                      "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  for (auto w : yaml11_words)
    if (s == w) return true;
  // Numbers of older readers: 0123, 1_000, 1:30, 2024-01-01 and the like.
  char c = s[0];
  if (is_digit(c) ||
      ((c == '-' || c == '+' || c == '.') && s.size() > 1 && (is_digit(s[1]) || s[1] == '.'))) {
    return all_of(s, [](char ch) {
      return is_hex(ch) || ch == '_' || ch == ':' || ch == '.' || ch == '+' || ch == '-' || ch == 'x' ||
             ch == 'o' || ch == 'X' || ch == 'O' || ch == 'T' || ch == 'Z' || ch == ' ';
    });
  }
  return false;
}

}  // namespace quorix_core::serde
