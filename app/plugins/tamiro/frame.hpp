#pragma once
// What the host does with the bytes a tamiro remote sends: mSBC audio packets decoded to 16 kHz
// PCM for the companion audio sink, and one control frame per notification, logged by opcode,
// with status events going to the device status cache.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mini_sbc/sbc.hpp"

namespace quorix_app::plugins::tamiro::frame {

inline constexpr std::size_t MSBC_PACKET_BYTES = 61;
inline constexpr std::size_t MSBC_SAMPLES_PER_PACKET = 120;

// The decoding state of one audio stream; each stream owns its own.
class MsbcDecoder {
 public:
  // Every decodable 61-byte step of `bytes` (the last may lack its padding byte), 120 samples
  // each. A packet that fails to decode is logged, resets the filter state and gives nothing.
  std::vector<std::int16_t> decode_payload(std::span<const std::uint8_t> bytes);

  void reset() { state_.reset(); }
  const mini_sbc::FilterState& state() const { return state_; }

 private:
  mini_sbc::FilterState state_;
};

// Each sample as two bytes, low byte first.
std::vector<std::uint8_t> samples_to_le_bytes(std::span<const std::int16_t> samples);

// The log label of an opcode ("unknown" for opcodes without one).
std::string_view opcode_label(std::uint8_t opcode);

// A valid control frame: the opcode and the payload between it and the closing 0xFF.
struct ControlFrame {
  std::uint8_t opcode = 0;
  std::span<const std::uint8_t> payload;
};
std::optional<ControlFrame> parse_control_frame(std::span<const std::uint8_t> value);

struct BatteryStatus {
  std::uint8_t percent = 0;
  std::optional<std::uint8_t> sub;
  bool operator==(const BatteryStatus&) const = default;
};
struct ModelStatus {
  std::string model;
  bool operator==(const ModelStatus&) const = default;
};
struct OtherStatus {
  std::uint8_t sub_op = 0;
  bool operator==(const OtherStatus&) const = default;
};
using StatusEvent = std::variant<BatteryStatus, ModelStatus, OtherStatus>;

// The structured meaning of a 0x54 payload; none for an empty payload or a battery report
// without its percent byte.
std::optional<StatusEvent> parse_status_event(std::span<const std::uint8_t> payload);

// One GATT notification of characteristic `uuid` (upper case) from the device `profile_id`.
void handle_notification(std::string_view profile_id, MsbcDecoder& decoder, std::string_view uuid,
                         std::span<const std::uint8_t> value);

// "[9D, A5, 5A]": bytes as two upper-case hexadecimal digits in a bracketed list.
std::string hex_list(std::span<const std::uint8_t> bytes);

}  // namespace quorix_app::plugins::tamiro::frame
