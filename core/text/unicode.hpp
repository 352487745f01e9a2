#pragma once
// Character properties, white-space trimming and case mapping for text of every script.
// Properties are those of the Unicode database as ICU ships it, looked up by code point.
#include <string>
#include <string_view>

namespace quorix_core::text {

// The White_Space property (tab to carriage return, blank, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_whitespace(char32_t c);
// General category L (letters of any script: Latin, Cyrillic, CJK ideographs, kana, ...).
bool is_letter(char32_t c);
// The Alphabetic property: letters plus letter numbers and alphabetic marks.
bool is_alphabetic(char32_t c);
// General category Nd (decimal digits of any script, e.g. U+0660 ARABIC-INDIC DIGIT ZERO).
bool is_digit(char32_t c);
// General categories Nd, Nl and No (digits, letter numbers such as Roman numerals, and other
// numbers such as superscripts and circled digits).
bool is_numeric(char32_t c);
// Alphabetic or numeric.
bool is_alphanumeric(char32_t c);
// General category Cc.
bool is_control(char32_t c);

// Views without leading and/or trailing white space (the White_Space property above).
// Ill-formed bytes are never white space, so they stay in the view.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// Whether the text is empty or only white space.
bool is_blank(std::string_view text);

// Full, language-independent case mapping (one code point may map to several, e.g. "ß" to
// "SS", "İ" to "i̇"; a final capital sigma lowers to "ς"). Ill-formed input bytes come out as
// U+FFFD, so the result is always well-formed UTF-8.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

}  // namespace quorix_core::text
