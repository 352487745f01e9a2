#pragma once
// Debug-style renderings that appear inside the system's messages:
// "\"a\\nb\"", Some("x"), None, ["a", "b"].

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorix_core::serde {

// A string quoted and escaped as a debug rendering does: \" \\ \n \r \t \0 and
// \u{..} for other control characters; bytes that are not UTF-8 become U+FFFD.
std::string debug_str(std::string_view s);

inline std::string debug(std::string_view s) { return debug_str(s); }
inline std::string debug(const std::string& s) { return debug_str(s); }
inline std::string debug(const char* s) { return debug_str(s); }
inline std::string debug(bool b) { return b ? "true" : "false"; }
template <std::integral I>
requires(!std::same_as<I, bool>) std::string debug(I v) { return std::to_string(v); }
std::string debug(double v);

template <class T>
std::string debug(const std::optional<T>& v) {
  return v ? "Some(" + debug(*v) + ")" : std::string("None");
}

template <class T>
std::string debug(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += debug(v[i]);
  }
  out += "]";
  return out;
}

}  // namespace quorix_core::serde
