#pragma once
// Byte-level text helpers, for places where lengths and cuts are counted in bytes (wire
// formats, size limits). They never look at characters; use utf8.hpp for that.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorix_core::text {

// Strips bytes found in `set` from the ends (default: blank, tab, carriage return, line feed).
std::string_view trim_bytes(std::string_view text, std::string_view set = " \t\r\n");

// ASCII-only case mapping; bytes >= 0x80 are left alone.
std::string to_ascii_lower_bytes(std::string_view text);
bool equals_ascii_ignore_case_bytes(std::string_view a, std::string_view b);

// The largest byte offset <= `max_bytes` that does not fall inside a UTF-8 sequence, so that
// a byte limit can be honoured without splitting a character.
std::size_t floor_char_boundary_bytes(std::string_view text, std::size_t max_bytes);

// The first `max_bytes` bytes, cut back to a character boundary.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace quorix_core::text
