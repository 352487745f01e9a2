// quorix:// links as a second launch or the system hands them over: the URL split into its
// parts, the query percent-decoded into names and values. Any web page can open such a link,
// so every byte is hostile.
#include "app/shell/deep_link.hpp"
#include "core/text/percent.hpp"
#include "core/text/utf8.hpp"
#include "fuzz/support/check.hpp"

namespace text = quorix_core::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = quorix_fuzz::as_text(data, size);

  const std::string shown = quorix_app::deep_link::without_query(url);
  FUZZ_CHECK(url.starts_with(shown) && shown.find_first_of("?#") == std::string::npos);

  if (auto parsed = quorix_app::deep_link::parse_url(url)) {
    // Every part comes from the link itself: nothing is invented.
    FUZZ_CHECK(parsed->scheme.size() < url.size());
    FUZZ_CHECK(parsed->host.size() + parsed->path.size() + parsed->query.size() <= url.size());
    FUZZ_CHECK(parsed->host.find_first_of("/?#") == std::string::npos);
    FUZZ_CHECK(url.find(parsed->query) != std::string_view::npos);
    const auto query = text::decode_form_query(parsed->query);
    for (const auto& [name, value] : query) {
      FUZZ_CHECK(text::is_valid_utf8(name) && text::is_valid_utf8(value));
      FUZZ_CHECK(!name.empty() || !value.empty() || query.size() <= parsed->query.size() + 1);
    }
  } else {
    FUZZ_CHECK(!parsed.error().empty());
  }

  // Percent-decoding never grows the text, and leaves text without escapes as it was.
  for (auto plus : {text::PlusSign::Literal, text::PlusSign::Space}) {
    const std::string bytes = text::percent_decode_bytes(url, plus);
    FUZZ_CHECK(bytes.size() <= url.size());
    if (url.find('%') == std::string_view::npos && url.find('+') == std::string_view::npos)
      FUZZ_CHECK(bytes == url);
    FUZZ_CHECK(text::is_valid_utf8(text::percent_decode_lossy(url, plus)));
  }
  return 0;
}
