// A page's IPC message as the bridge reads it: the first byte says whether the rest is a text
// frame (even) or a binary frame (odd). Whatever the bytes, a message whose id can still be read
// is either called or refused with that very id, so the page's call always gets its answer; a
// refusal says why without quoting the message.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "app/bridge/frame.hpp"
#include "app/bridge/message.hpp"
#include "core/serde/json_tree.hpp"
#include "fuzz/support/check.hpp"

namespace bridge = quorix_app::bridge;
namespace serde = quorix_core::serde;

namespace {

// The id the outer object of `json_text` still shows, read as leniently as the bridge does.
std::optional<std::int64_t> readable_id(std::string_view json_text) {
  auto top = serde::json_top_level_scalars(json_text);
  if (!top) return std::nullopt;
  auto id = top->find("id");
  if (id == top->end() || !id->is_number_integer()) return std::nullopt;
  if (id->is_number_unsigned() &&
      id->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return id->get<std::int64_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool binary = (quorix_fuzz::take_byte(data, size) & 1) != 0;
  const std::string_view frame = quorix_fuzz::as_text(data, size);
  const auto message = binary ? bridge::read_binary_message(frame) : bridge::read_text_message(frame);
  const std::string_view json_text = binary ? bridge::binary_frame_header(frame) : frame;
  const auto id = readable_id(json_text);

  if (const auto* call = std::get_if<bridge::Invoke>(&message)) {
    if (id) FUZZ_CHECK(call->id == *id);
    FUZZ_CHECK(call->payload.is_raw() == binary);
  } else if (std::get_if<bridge::Emit>(&message)) {
    FUZZ_CHECK(!binary);
  } else {
    const auto& refusal = std::get<bridge::Refusal>(message);
    FUZZ_CHECK(!refusal.reason.empty());
    FUZZ_CHECK(refusal.reason.find("last read") == std::string::npos);
    // Answered whenever an id can be read, and to that id. A message that parses as a whole is
    // answered by the id the strict reader took, even where its key came twice.
    if (id) FUZZ_CHECK(refusal.id == id);
    if (refusal.id && !id)
      FUZZ_CHECK(binary ? bridge::decode_binary_frame(frame).has_value()
                        : serde::parse_json_tree(frame).has_value());
  }
  return 0;
}
