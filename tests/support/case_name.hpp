#pragma once
// Readable, stable names for the cases of a parameterised test: "<index>_<words>".
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorix_test {

inline std::string case_name(std::size_t index, std::string_view words, std::size_t max_words_chars = 40) {
  std::string name = std::to_string(index) + "_";
  for (char c : words.substr(0, max_words_chars))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

}  // namespace quorix_test
