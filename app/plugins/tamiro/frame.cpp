#include "app/plugins/tamiro/frame.hpp"

#include <fmt/format.h>

#include "app/plugins/tamiro/audio.hpp"
#include "app/plugins/tamiro/device_status.hpp"
#include "core/runtime/logging.hpp"
#include "core/serde/debug.hpp"
#include "core/text/utf8.hpp"
#include "mini_sbc/frame_decoder.hpp"

namespace quorix_app::plugins::tamiro::frame {
namespace {

namespace log = quorix_core::runtime::log;
constexpr std::string_view kFrameTarget = "quorix_app::plugins::tamiro::gatt::macos_impl";
constexpr std::string_view kDecoderTarget = "quorix_app::plugins::tamiro::frame";
// The packet header in front of the mSBC frame's CRC byte: 9D 01, sequence, 3 header bytes.
constexpr std::size_t MSBC_FRAME_OFFSET = 6;
constexpr std::size_t MSBC_MIN_PACKET = 60;

// The payload up to its first zero byte, as text with invalid UTF-8 replaced.
std::string c_text(std::span<const std::uint8_t> payload) {
  std::size_t end = 0;
  while (end < payload.size() && payload[end] != 0) ++end;
  return quorix_core::text::from_utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(payload.data()), end));
}

void audio_path(MsbcDecoder& decoder, std::span<const std::uint8_t> bytes) {
  const auto samples = decoder.decode_payload(bytes);
  if (samples.empty()) return;
  const auto pcm = samples_to_le_bytes(samples);
  audio::forward_pcm(pcm);
}

void generic_line(std::string_view profile_id, const ControlFrame& f) {
  log::info(kFrameTarget, "tamiro_gatt[{}]: opcode=0x{:02X}({}) {}B {}", profile_id, f.opcode,
            opcode_label(f.opcode), f.payload.size(), hex_list(f.payload));
}

}  // namespace

std::string hex_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{:02X}", bytes[i]);
  }
  out += "]";
  return out;
}

std::vector<std::int16_t> MsbcDecoder::decode_payload(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> samples;
  samples.reserve(4 * MSBC_SAMPLES_PER_PACKET);
  for (std::size_t start = 0; start < bytes.size(); start += MSBC_PACKET_BYTES) {
    const auto step = bytes.subspan(start, std::min(MSBC_PACKET_BYTES, bytes.size() - start));
    if (step.size() < MSBC_MIN_PACKET || step[0] != 0x9D || step[1] != 0x01) continue;
    const unsigned sequence = (step[2] >> 4) & 0x03;
    const std::size_t before = samples.size();
    bool failed = false;
    auto frame = mini_sbc::FrameDecoder::new_skip_crc(mini_sbc::MSBC, state_,
                                                      mini_sbc::ByteInput(step.subspan(MSBC_FRAME_OFFSET)));
    if (!frame) {
      failed = true;
    } else {
      for (;;) {
        auto block = frame->next();
        if (!block) {
          failed = true;
          break;
        }
        if (!*block) break;
        samples.insert(samples.end(), (*block)->begin(), (*block)->end());
      }
    }
    if (failed) {
      log::warn(kDecoderTarget, "msbc: decoder panicked, resetting FilterState; counter=0x{:02X}", sequence);
      state_.reset();
      samples.resize(before);
    }
  }
  return samples;
}

std::vector<std::uint8_t> samples_to_le_bytes(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> out;
  out.reserve(samples.size() * 2);
  for (std::int16_t s : samples) {
    const auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

std::string_view opcode_label(std::uint8_t opcode) {
  switch (opcode) {
    case 0x02:
      return "key";
    case 0x04:
      return "dpi";
    case 0x06:
      return "link_mode";
    case 0x08:
      return "device_name";
    case 0x09:
      return "url";
    case 0x0B:
      return "audio_msbc";
    case 0x0C:
      return "fw_version";
    case 0x0F:
      return "battery";
    case 0x54:
      return "status_event";
    default:
      return "unknown";
  }
}

std::optional<ControlFrame> parse_control_frame(std::span<const std::uint8_t> value) {
  auto body = value;
  if (!body.empty() && body[0] == 0x9D) body = body.subspan(1);
  if (body.size() < 5 || body[0] != 0xA5 || body[1] != 0x5A) return std::nullopt;
  const std::size_t length = body[2];
  if (length < 5 || length > body.size() || body[length - 1] != 0xFF) return std::nullopt;
  return ControlFrame{body[3], body.subspan(4, length - 5)};
}

std::optional<StatusEvent> parse_status_event(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::nullopt;
  const std::uint8_t sub_op = payload[0];
  const auto rest = payload.subspan(1);
  if (sub_op == 0x04) {
    if (rest.empty()) return std::nullopt;
    BatteryStatus battery{rest[0], std::nullopt};
    if (rest.size() >= 2) battery.sub = rest[1];
    return battery;
  }
  if (sub_op == 0x0B) {
    std::string model;
    for (std::uint8_t b : rest) {
      if (b < 0x21 || b > 0x7E) break;
      model.push_back(static_cast<char>(b));
    }
    if (model.empty()) return OtherStatus{sub_op};
    return ModelStatus{std::move(model)};
  }
  return OtherStatus{sub_op};
}

void handle_notification(std::string_view profile_id, MsbcDecoder& decoder, std::string_view uuid,
                         std::span<const std::uint8_t> value) {
  if (uuid.find("AE42") != std::string_view::npos) {
    audio_path(decoder, value);
    return;
  }
  const auto frame = parse_control_frame(value);
  if (!frame) {
    if (log::enabled(log::Level::Trace))
      log::trace(kFrameTarget, "tamiro_gatt[{}]: unparsed {} ({}B) {}", profile_id, uuid, value.size(),
                 hex_list(value));
    return;
  }
  const auto& payload = frame->payload;
  switch (frame->opcode) {
    case 0x02:
      if (payload.empty()) break;
      log::info(kFrameTarget, "tamiro_gatt[{}]: key event code=0x{:02X} payload={}", profile_id, payload[0],
                hex_list(payload));
      return;
    case 0x08:
      log::info(kFrameTarget, "tamiro_gatt[{}]: device_name={}", profile_id,
                quorix_core::serde::debug(c_text(payload)));
      return;
    case 0x09:
      log::info(kFrameTarget, "tamiro_gatt[{}]: url={}", profile_id,
                quorix_core::serde::debug(c_text(payload)));
      return;
    case 0x0B:
      audio_path(decoder, payload);
      return;
    case 0x0C:
      // L at least 8: three version bytes.
      if (payload.size() < 3) break;
      log::info(kFrameTarget, "tamiro_gatt[{}]: fw_version={}.{}.{}", profile_id, payload[0], payload[1],
                payload[2]);
      return;
    case 0x0F:
      if (payload.empty()) break;
      log::info(kFrameTarget, "tamiro_gatt[{}]: battery={}%", profile_id, payload[0]);
      return;
    case 0x54:
      gatt::dispatch_status_event(profile_id, payload);
      return;
    default:
      break;
  }
  generic_line(profile_id, *frame);
}

}  // namespace quorix_app::plugins::tamiro::frame
