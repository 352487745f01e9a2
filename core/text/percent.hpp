#pragma once
// Percent-decoding of URL components ("%41" -> "A"). The result is bytes: callers that need
// text decide how to treat invalid UTF-8.
#include <string>
#include <string_view>

namespace quorix_core::text {

enum class PlusSign { Literal, Space };

// Decodes every well-formed %XX escape; a malformed one stays as written. With PlusSign::Space
// a '+' becomes a blank, as form-encoded queries write it.
std::string percent_decode_bytes(std::string_view text, PlusSign plus);

}  // namespace quorix_core::text
