// A page's binary message on the bridge: a 4-byte big-endian header length, a JSON header, then
// a raw body. A frame that decodes encodes back to the same bytes (header written compactly), and
// the header view never reaches past the frame.
#include "app/bridge/frame.hpp"
#include "core/serde/json_tree.hpp"
#include "core/serde/json_write.hpp"
#include "fuzz/support/check.hpp"

namespace bridge = quorix_app::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame = quorix_fuzz::as_text(data, size);
  const std::string_view header = bridge::binary_frame_header(frame);
  FUZZ_CHECK(header.size() <= frame.size());
  if (!header.empty()) FUZZ_CHECK(header.data() == frame.data() + 4);

  auto decoded = bridge::decode_binary_frame(frame);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().empty());
    return 0;
  }
  FUZZ_CHECK(decoded->header.is_object());
  FUZZ_CHECK(4 + header.size() + decoded->body.size() == frame.size());
  FUZZ_CHECK(std::equal(decoded->body.begin(), decoded->body.end(),
                        reinterpret_cast<const std::uint8_t*>(frame.data()) + 4 + header.size()));

  const std::string encoded = bridge::encode_binary_frame(decoded->header, decoded->body);
  auto again = bridge::decode_binary_frame(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->header == decoded->header && again->body == decoded->body);
  FUZZ_CHECK(bridge::encode_binary_frame(again->header, again->body) == encoded);
  return 0;
}
