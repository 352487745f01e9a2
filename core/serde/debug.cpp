#include "core/serde/debug.hpp"

#include <cmath>
#include <cstdio>

#include "core/serde/number_format.hpp"
#include "core/text/utf8.hpp"

namespace quorix_core::serde {

std::string debug_str(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_at(s, i);
    i += d.length;
    const char32_t cp = d.valid ? d.code_point : text::kReplacementCharacter;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%lx}", static_cast<unsigned long>(cp));
          out += buf;
        } else {
          text::append_utf8(out, cp);
        }
    }
  }
  out += "\"";
  return out;
}

std::string debug(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Debug output switches to an exponent outside 1e-5 .. 1e16.
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-4 || a >= 1e16)) return format_double(v);
  return format_double_plain(v);
}

}  // namespace quorix_core::serde
