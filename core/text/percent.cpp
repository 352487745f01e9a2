#include "core/text/percent.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "core/text/utf8.hpp"

namespace quorix_core::text {
namespace {

namespace urls = boost::urls;

constexpr auto kQueryChars = urls::pchars + '/' + '?';

bool escape_at(std::string_view text, std::size_t i) {
  return text[i] == '%' && i + 2 < text.size() && urls::grammar::hexdig_chars(text[i + 1]) &&
         urls::grammar::hexdig_chars(text[i + 2]);
}

// The text as a well-formed query: well-formed escapes are kept and every other character a
// query may not hold (a stray "%" included) is escaped, so that decoding gives it back as is.
std::string as_query(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (escape_at(text, i)) {
      out.append(text.substr(i, 3));
      i += 2;
    } else if (kQueryChars(text[i])) {
      out += text[i];
    } else {
      out += urls::encode(text.substr(i, 1), kQueryChars);
    }
  }
  return out;
}

urls::encoding_opts options(PlusSign plus) {
  urls::encoding_opts opt;
  opt.space_as_plus = plus == PlusSign::Space;
  return opt;
}

}  // namespace

std::string percent_decode_bytes(std::string_view text, PlusSign plus) {
  const std::string escaped = as_query(text);
  return urls::make_pct_string_view(escaped).value().decode(options(plus));
}

std::string percent_decode_lossy(std::string_view text, PlusSign plus) {
  return from_utf8_lossy(percent_decode_bytes(text, plus));
}

std::map<std::string, std::string> decode_form_query(std::string_view query) {
  std::map<std::string, std::string> pairs;
  if (query.empty()) return pairs;
  const std::string escaped = as_query(query);
  for (const urls::param& p : urls::params_view(escaped, options(PlusSign::Space))) {
    if (p.key.empty() && !p.has_value) continue;
    pairs[from_utf8_lossy(p.key)] = from_utf8_lossy(p.value);
  }
  return pairs;
}

}  // namespace quorix_core::text
