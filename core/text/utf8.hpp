#pragma once
// UTF-8 at the level of code points: decoding with the replacement rule for broken input,
// iteration, counting and cutting that never splits a character. Every count and limit
// here is in code points (Unicode scalar values); byte-based helpers live in bytes.hpp.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace quorix_core::text {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// One decoding step. For an ill-formed sequence `valid` is false, `code_point` is U+FFFD and
// `length` covers the maximal subpart (the longest prefix that could still have begun a
// well-formed sequence, at least one byte), so one replacement stands for each such subpart.
struct Decoded {
  char32_t code_point;
  std::uint8_t length;
  bool valid;
};

// Decodes the sequence starting at byte `pos` (which must be < text.size()).
Decoded decode_at(std::string_view text, std::size_t pos);

// Whether the whole text is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

// The text with every ill-formed subpart replaced by one U+FFFD; well-formed input comes back
// byte for byte.
std::string from_utf8_lossy(std::string_view bytes);

// The text in double quotes with quotes, backslashes and unprintable characters escaped, as
// fmt's debug format ("{:?}") writes it. Ill-formed bytes become U+FFFD first: that format
// aborts the process on them.
std::string debug_quoted(std::string_view text);

// How many bytes at the end of `bytes` (0 to 3) are the start of a well-formed sequence that
// the text ends before it completes. A decoder reading a stream in pieces keeps them for the
// next piece instead of replacing them.
std::size_t unfinished_tail_length(std::string_view bytes);

// Appends the UTF-8 form of a code point; surrogates and values above U+10FFFF append U+FFFD.
void append_utf8(std::string& out, char32_t code_point);
std::string encode_utf8(char32_t code_point);

// Forward iteration over the code points of a UTF-8 text; ill-formed subparts yield U+FFFD.
// offset() is the byte position of the current code point, so callers can cut the original.
class CodePointIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char32_t;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = char32_t;

  CodePointIterator() = default;
  CodePointIterator(std::string_view text, std::size_t pos) : text_(text), pos_(pos) { load(); }

  char32_t operator*() const { return current_.code_point; }
  // Whether the current code point was decoded from well-formed bytes.
  bool valid() const { return current_.valid; }
  std::size_t offset() const { return pos_; }
  // Byte length of the current sequence in the original text.
  std::size_t length() const { return current_.length; }

  CodePointIterator& operator++() {
    pos_ += current_.length;
    load();
    return *this;
  }
  CodePointIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CodePointIterator& a, const CodePointIterator& b) { return a.pos_ == b.pos_; }

 private:
  void load() {
    if (pos_ < text_.size())
      current_ = decode_at(text_, pos_);
    else
      current_ = {0, 0, true};
  }
  std::string_view text_;
  std::size_t pos_ = 0;
  Decoded current_{0, 0, true};
};

// A range for `for (char32_t c : code_points(text))`. The text must outlive the range.
class CodePoints {
 public:
  explicit CodePoints(std::string_view text) : text_(text) {}
  CodePointIterator begin() const { return {text_, 0}; }
  CodePointIterator end() const { return {text_, text_.size()}; }

 private:
  std::string_view text_;
};
inline CodePoints code_points(std::string_view text) { return CodePoints(text); }

// Number of code points (an ill-formed subpart counts as the one U+FFFD it decodes to).
std::size_t count_code_points(std::string_view text);

// Byte offset just after the first `n` code points (text.size() when there are fewer).
std::size_t byte_offset_of_code_point(std::string_view text, std::size_t n);

// The first `n` code points, as a view of the original bytes.
std::string_view take_code_points(std::string_view text, std::size_t n);
// Everything after the first `n` code points.
std::string_view skip_code_points(std::string_view text, std::size_t n);
// The last `n` code points (the whole text when it has fewer).
std::string_view take_last_code_points(std::string_view text, std::size_t n);

// The first `max` code points when the text has more than `max`, followed by `ellipsis`;
// otherwise the text unchanged. The result never ends inside a character.
std::string truncate_code_points(std::string_view text, std::size_t max, std::string_view ellipsis = {});

}  // namespace quorix_core::text
