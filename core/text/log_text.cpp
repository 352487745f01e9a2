#include "core/text/log_text.hpp"

#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "core/text/bytes.hpp"
#include "core/text/utf8.hpp"

namespace quorix_core::text {
namespace {

void append_cut_mark(std::string& out, std::size_t original_size) {
  fmt::format_to(std::back_inserter(out), "\u2026(cut, {} bytes)", original_size);
}

}  // namespace

std::string escape_for_log(std::string_view text, std::size_t max_bytes) {
  const std::string_view shown = truncate_bytes(text, max_bytes);
  std::string out;
  out.reserve(shown.size() + 32);
  for (auto it = CodePointIterator(shown, 0); it.offset() < shown.size(); ++it) {
    const char32_t c = *it;
    if (!it.valid() || c < 0x20 || c == 0x7F) {
      for (std::size_t i = 0; i < it.length(); ++i)
        fmt::format_to(std::back_inserter(out), "\\x{:02x}",
                       static_cast<unsigned char>(shown[it.offset() + i]));
    } else if (c >= 0x80 && c < 0xA0) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(shown.substr(it.offset(), it.length()));
    }
  }
  if (shown.size() < text.size()) append_cut_mark(out, text.size());
  return out;
}

std::string cut_for_log(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(truncate_bytes(text, max_bytes));
  append_cut_mark(out, text.size());
  return out;
}

}  // namespace quorix_core::text
