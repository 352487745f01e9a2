#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/"), decoded strictly: keys and signatures
// arrive as Base64 text and a sloppy decoder would accept a damaged one.
#include <expected>
#include <string>
#include <string_view>

namespace quorix_core::text {

// Decodes `text`, which must be a whole number of four-character groups, padded with at most
// two "=" at the very end and holding nothing else (no white space, no line breaks). Returns
// false for anything else and leaves `out` empty then; "" decodes to "".
bool decode_base64(std::string_view text, std::string& out);

// decode_base64 with the reason of a refusal: "invalid length {n}", "invalid character at
// offset {i}", "invalid padding" (misplaced "=" or padding bits that are not zero).
std::expected<std::string, std::string> decode_base64_checked(std::string_view text);

// Encodes bytes in the standard alphabet with "=" padding, one line without breaks.
std::string encode_base64(std::string_view bytes);

}  // namespace quorix_core::text
