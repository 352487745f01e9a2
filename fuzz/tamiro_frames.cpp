// What a tamiro remote sends: mSBC audio packets (61-byte steps, 120 samples each, a damaged
// packet giving nothing) and control frames (opcode, payload, closing 0xFF) with their status
// reports. The first input byte picks which; the rest is the notification's value.
#include "app/plugins/tamiro/frame.hpp"
#include "fuzz/support/check.hpp"

namespace frame = quorix_app::plugins::tamiro::frame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t choice = quorix_fuzz::take_byte(data, size);
  const auto value = quorix_fuzz::as_bytes(data, size);

  if (choice % 2 == 0) {
    frame::MsbcDecoder decoder;
    // Twice through one decoder: the filter state a stream carries must stay usable.
    for (int round = 0; round < 2; ++round) {
      const auto samples = decoder.decode_payload(value);
      FUZZ_CHECK(samples.size() % frame::MSBC_SAMPLES_PER_PACKET == 0);
      const std::size_t packets = (size + 1) / frame::MSBC_PACKET_BYTES;
      FUZZ_CHECK(samples.size() <= packets * frame::MSBC_SAMPLES_PER_PACKET);
      FUZZ_CHECK(frame::samples_to_le_bytes(samples).size() == 2 * samples.size());
    }
    return 0;
  }

  if (auto control = frame::parse_control_frame(value)) {
    // The payload lies inside the value, between the opcode and the closing byte.
    FUZZ_CHECK(size >= 2 && control->payload.size() <= size - 2);
    FUZZ_CHECK(control->payload.empty() ||
               (control->payload.data() > value.data() &&
                control->payload.data() + control->payload.size() <= value.data() + value.size()));
    FUZZ_CHECK(!frame::opcode_label(control->opcode).empty());
  }
  if (auto status = frame::parse_status_event(value)) {
    FUZZ_CHECK(!value.empty());
    if (const auto* model = std::get_if<frame::ModelStatus>(&*status)) FUZZ_CHECK(model->model.size() < size);
  }
  const std::string hex = frame::hex_list(value);
  FUZZ_CHECK(hex.size() == (size == 0 ? 2 : 4 * size));
  return 0;
}
