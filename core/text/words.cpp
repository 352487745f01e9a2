#include "core/text/words.hpp"

#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"

namespace quorix_core {
namespace {

bool counts_as_word_alone(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF) ||
         (c >= 0xAC00 && c <= 0xD7AF);
}

}  // namespace

std::uint64_t count_words(std::string_view text) {
  std::uint64_t words = 0;
  bool in_run = false;
  for (char32_t c : text::code_points(text)) {
    if (counts_as_word_alone(c)) {
      words += in_run ? 2 : 1;
      in_run = false;
    } else if (text::is_whitespace(c)) {
      if (in_run) ++words;
      in_run = false;
    } else {
      in_run = true;
    }
  }
  return words + (in_run ? 1 : 0);
}

}  // namespace quorix_core

namespace quorix_core::util {

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  return text::truncate_code_points(text, max_chars, "…");
}

}  // namespace quorix_core::util
