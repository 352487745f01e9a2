#include "core/text/bytes.hpp"

#include <boost/beast/core/string.hpp>

#include "core/text/utf8.hpp"

namespace quorix_core::text {

std::string_view trim_bytes(std::string_view text, std::string_view set) {
  const auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return text.substr(text.size());
  const auto last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

std::string to_ascii_lower_bytes(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equals_ascii_ignore_case_bytes(std::string_view a, std::string_view b) {
  return boost::beast::iequals(a, b);
}

std::size_t floor_char_boundary_bytes(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text.size();
  // Find the lead byte of the sequence the cut may fall into (at most three bytes back) and
  // cut before it only when it really is a well-formed sequence reaching past the limit;
  // stray continuation bytes are not a character to protect.
  std::size_t lead = max_bytes;
  for (int i = 0; i < 3 && lead > 0; ++i) {
    if ((static_cast<unsigned char>(text[lead]) & 0xC0) != 0x80) break;
    --lead;
  }
  if (lead == max_bytes) return max_bytes;
  const Decoded d = decode_at(text, lead);
  return d.valid && lead + d.length > max_bytes ? lead : max_bytes;
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
  return text.substr(0, floor_char_boundary_bytes(text, max_bytes));
}

}  // namespace quorix_core::text
