#include "core/text/utf8.hpp"

#include <fmt/format.h>

namespace quorix_core::text {
namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

}  // namespace

Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t avail = text.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};

  // The allowed range of the second byte depends on the lead byte: this is what rules out
  // overlong forms, surrogates and values beyond U+10FFFF.
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (in(b0, 0xC2, 0xDF)) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacementCharacter, 1, false};
  }

  std::size_t i = 1;
  for (; i < need; ++i) {
    if (i >= avail) return {kReplacementCharacter, static_cast<std::uint8_t>(i), false};
    const unsigned char b = p[i];
    const bool ok = i == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    if (!ok) return {kReplacementCharacter, static_cast<std::uint8_t>(i), false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, static_cast<std::uint8_t>(need), true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run_start = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Decoded d = decode_at(bytes, pos);
    if (!d.valid) {
      out.append(bytes.substr(run_start, pos - run_start));
      append_utf8(out, kReplacementCharacter);
      run_start = pos + d.length;
    }
    pos += d.length;
  }
  out.append(bytes.substr(run_start));
  return out;
}

std::size_t unfinished_tail_length(std::string_view bytes) {
  // A sequence is at most four bytes long, so only a lead byte among the last three can start
  // an unfinished one; the input then runs out before its subpart is ill-formed.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const std::size_t pos = bytes.size() - back;
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    if ((lead & 0xC0) == 0x80) continue;
    const Decoded d = decode_at(bytes, pos);
    return !d.valid && in(lead, 0xC2, 0xF4) && d.length == back ? back : 0;
  }
  return 0;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(char32_t code_point) {
  std::string out;
  append_utf8(out, code_point);
  return out;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += decode_at(text, pos).length;
  return n;
}

std::size_t byte_offset_of_code_point(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += decode_at(text, pos).length;
  return pos;
}

std::string_view take_code_points(std::string_view text, std::size_t n) {
  return text.substr(0, byte_offset_of_code_point(text, n));
}

std::string_view skip_code_points(std::string_view text, std::size_t n) {
  return text.substr(byte_offset_of_code_point(text, n));
}

std::string_view take_last_code_points(std::string_view text, std::size_t n) {
  const std::size_t total = count_code_points(text);
  if (total <= n) return text;
  return skip_code_points(text, total - n);
}

std::string truncate_code_points(std::string_view text, std::size_t max, std::string_view ellipsis) {
  const std::size_t cut = byte_offset_of_code_point(text, max);
  if (cut == text.size()) return std::string(text);
  std::string out;
  out.reserve(cut + ellipsis.size());
  out.append(text.substr(0, cut));
  out.append(ellipsis);
  return out;
}

std::string debug_quoted(std::string_view text) {
  if (is_valid_utf8(text)) return fmt::format("{:?}", text);
  return fmt::format("{:?}", from_utf8_lossy(text));
}

}  // namespace quorix_core::text
