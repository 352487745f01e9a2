#include "core/text/unicode.hpp"

#include <memory>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include "core/text/utf8.hpp"

namespace quorix_core::text {
namespace {

UChar32 u(char32_t c) { return static_cast<UChar32>(c); }

bool in_categories(char32_t c, std::uint32_t mask) { return (U_GET_GC_MASK(u(c)) & mask) != 0; }

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, CaseFn fn) {
  // ICU's UTF-8 case mapping copies ill-formed bytes through; replacing them first keeps the
  // promise that the result is well-formed.
  std::string lossy;
  std::string_view in = text;
  if (!is_valid_utf8(text)) {
    lossy = from_utf8_lossy(text);
    in = lossy;
  }
  if (in.empty()) return {};

  UErrorCode status = U_ZERO_ERROR;
  // The root locale ("") gives the language-independent mappings.
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return std::string(in);

  std::string out(in.size() + in.size() / 2 + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), in.data(),
                         static_cast<int32_t>(in.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(in);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(in);
}

}  // namespace

bool is_whitespace(char32_t c) { return u_isUWhiteSpace(u(c)); }
bool is_letter(char32_t c) { return in_categories(c, U_GC_L_MASK); }
bool is_alphabetic(char32_t c) { return u_isUAlphabetic(u(c)); }
bool is_digit(char32_t c) { return in_categories(c, U_GC_ND_MASK); }
bool is_numeric(char32_t c) { return in_categories(c, U_GC_N_MASK); }
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
bool is_control(char32_t c) { return in_categories(c, U_GC_CC_MASK); }

std::string_view trim_start(std::string_view text) {
  for (auto it = CodePointIterator(text, 0); it.offset() < text.size(); ++it) {
    if (!it.valid() || !is_whitespace(*it)) return text.substr(it.offset());
  }
  return text.substr(text.size());
}

// Walks back from the end, so a long text with little trailing space costs a few steps. The
// last sequence starts at the last byte that is not a continuation byte: a forward decode
// never swallows such a byte into an earlier sequence, so decoding from there gives exactly
// what a walk from the front would see at the end of the text.
std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (!is_whitespace(last)) break;
      --end;
      continue;
    }
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decode_at(text.substr(0, end), start);
    if (!d.valid || start + d.length != end || !is_whitespace(d.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

std::string to_lower(std::string_view text) { return map_case(text, &ucasemap_utf8ToLower); }
std::string to_upper(std::string_view text) { return map_case(text, &ucasemap_utf8ToUpper); }

}  // namespace quorix_core::text
