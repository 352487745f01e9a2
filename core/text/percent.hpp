#pragma once
// Percent-decoding of URL components ("%41" -> "A") and of form-encoded queries, on Boost.URL.
// Input from outside is not always a well-formed URL: a "%" that does not start an escape and
// characters a query may not hold are taken literally instead of failing the whole text.
#include <map>
#include <string>
#include <string_view>

namespace quorix_core::text {

enum class PlusSign { Literal, Space };

// Decodes every well-formed %XX escape; a malformed one stays as written. With PlusSign::Space
// a '+' becomes a blank, as form-encoded queries write it. The result is bytes: callers that
// need text decide how to treat invalid UTF-8 (or use percent_decode_lossy).
std::string percent_decode_bytes(std::string_view text, PlusSign plus);

// percent_decode_bytes, then every ill-formed UTF-8 subpart replaced by one U+FFFD.
std::string percent_decode_lossy(std::string_view text, PlusSign plus);

// An application/x-www-form-urlencoded query (without "?"): "&"-separated pairs, "+" as a
// blank, names and values decoded as by percent_decode_lossy. A pair without "=" has an empty
// value, empty pairs are skipped, and a name given twice keeps its last value.
std::map<std::string, std::string> decode_form_query(std::string_view query);

}  // namespace quorix_core::text
