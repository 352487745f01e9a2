#pragma once
// YAML 1.2 core-schema resolution of a scalar written without quotes: what
// "true", "~", "12", "0x1F" or "1.5" mean. "yes", "on" and friends stay text.

#include <cstdint>
#include <string_view>

namespace quorix_core::serde {

struct PlainScalar {
  enum class Kind : std::uint8_t { Null, Bool, Signed, Unsigned, Float, String };
  Kind kind = Kind::String;
  bool boolean = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
};

PlainScalar resolve_plain(std::string_view text);

// True when a text written without quotes would not read back as that same text,
// here or in an older YAML reader ("yes", "on", "0123").
bool plain_would_change(std::string_view text);

}  // namespace quorix_core::serde
