// UTF-8 decoding and the text helpers every dictated, captured or received text goes through:
// broken bytes must decode to U+FFFD, every walk over the text must end, and cutting must never
// split a character.
#include "core/text/bytes.hpp"
#include "core/text/log_text.hpp"
#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"
#include "core/text/words.hpp"
#include "fuzz/support/check.hpp"

namespace text = quorix_core::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = quorix_fuzz::as_text(data, size);

  // Decoding steps always move forward and never past the end.
  std::size_t steps = 0;
  bool all_valid = true;
  for (std::size_t pos = 0; pos < in.size();) {
    const auto d = text::decode_at(in, pos);
    FUZZ_CHECK(d.length >= 1 && d.length <= 4 && pos + d.length <= in.size());
    FUZZ_CHECK(d.valid || d.code_point == text::kReplacementCharacter);
    all_valid = all_valid && d.valid;
    pos += d.length;
    ++steps;
  }
  FUZZ_CHECK(text::is_valid_utf8(in) == all_valid);
  FUZZ_CHECK(text::count_code_points(in) == steps);

  std::size_t iterated = 0;
  for (auto it = text::code_points(in).begin(); it != text::code_points(in).end(); ++it) ++iterated;
  FUZZ_CHECK(iterated == steps);

  const std::string lossy = text::from_utf8_lossy(in);
  FUZZ_CHECK(text::is_valid_utf8(lossy));
  FUZZ_CHECK(!all_valid || lossy == in);
  FUZZ_CHECK(text::count_code_points(lossy) == steps);

  const std::size_t tail = text::unfinished_tail_length(in);
  FUZZ_CHECK(tail <= 3 && tail <= in.size());
  if (tail > 0) FUZZ_CHECK(!text::is_valid_utf8(in.substr(in.size() - tail)));

  // Cutting: the pieces put together give the text back, and a cut of valid text stays valid.
  const std::size_t n = size % 7;
  const auto head = text::take_code_points(in, n);
  const auto rest = text::skip_code_points(in, n);
  FUZZ_CHECK(std::string(head) + std::string(rest) == in);
  FUZZ_CHECK(text::take_last_code_points(in, n).size() <= in.size());
  const std::string cut = text::truncate_code_points(lossy, n, "...");
  FUZZ_CHECK(text::is_valid_utf8(cut));
  FUZZ_CHECK(text::count_code_points(cut) <= n + 3);

  const auto floor = text::floor_char_boundary_bytes(lossy, n);
  FUZZ_CHECK(floor <= n && text::is_valid_utf8(std::string_view(lossy).substr(0, floor)));
  FUZZ_CHECK(text::is_valid_utf8(quorix_core::util::truncate_chars(lossy, n)));

  // Unicode-aware helpers end on any bytes and keep valid text valid.
  const auto trimmed = text::trim(in);
  FUZZ_CHECK(trimmed.size() <= in.size());
  FUZZ_CHECK(text::is_blank(in) == trimmed.empty());
  const std::string lower = text::to_lower(lossy);
  const std::string upper = text::to_upper(lossy);
  FUZZ_CHECK(text::is_valid_utf8(lower) && text::is_valid_utf8(upper));
  FUZZ_CHECK(quorix_core::count_words(in) <= in.size());

  const std::string logged = text::escape_for_log(in, 64 + size % 64);
  FUZZ_CHECK(text::is_valid_utf8(logged));
  for (const char c : logged) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  return 0;
}
