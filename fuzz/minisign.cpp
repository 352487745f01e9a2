// Update signatures and the trusted key as the updater receives them (text or Base64 of the
// text), and their verification against the downloaded bytes. Nothing but a matching key and
// signature may ever verify.
#include <cstddef>
#include <span>

#include "app/shell/update_signature.hpp"
#include "fuzz/support/check.hpp"

namespace ctx = quorix_app::context;

namespace {

// A well-formed key made from a hash: nobody holds its secret half, so no signature can match it.
constexpr std::string_view kKey = "RWQLyCC0TPL3/PHpXe4KX7UKbae4iG+07idZWbJH6739PkelyHXhRw9E";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t choice = quorix_fuzz::take_byte(data, size);
  const std::string_view text = quorix_fuzz::as_text(data, size);

  if (auto key = ctx::parse_minisign_public_key(text)) {
    FUZZ_CHECK(key->key_id_hex().size() == 16);
  } else {
    FUZZ_CHECK(!key.error().message.empty());
  }

  auto signature = ctx::parse_minisign_signature(text);
  if (!signature) {
    FUZZ_CHECK(!signature.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(signature->trusted_comment.find('\n') == std::string::npos);
  // The signed bytes are part of the input, so the signature's own key id decides the answer.
  const std::string_view payload = text.substr(0, choice % (text.size() + 1));
  const auto bytes = std::as_bytes(std::span(payload.data(), payload.size()));
  auto verified = ctx::verify_update_signature(bytes, text, kKey);
  FUZZ_CHECK(!verified.has_value());
  return 0;
}
