#pragma once
// Counting and shortening of texts for history, statistics, prompts and logs. Counts are in
// characters (Unicode scalar values), never bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorix_core {

// Every CJK ideograph, kana or Hangul syllable is one word by itself; every other run of
// characters that are not white space is one word.
std::uint64_t count_words(std::string_view text);

}  // namespace quorix_core

namespace quorix_core::util {

// The first `max_chars` characters followed by "…" when the text has more; otherwise the text.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

}  // namespace quorix_core::util
