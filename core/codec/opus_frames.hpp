#pragma once
// Opus for the cloud speech connections: 20 ms packets of 16-bit mono PCM going up, speech
// packets coming down. The encoder re-cuts chunks of any size into whole 20 ms frames so
// every packet covers exactly 20 ms, keeping the tail for the next chunk.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

struct OpusEncoder;
struct OpusDecoder;

namespace quorix_core::codec {

using Packet = std::vector<std::uint8_t>;

// Bytes of 20 ms of 16-bit mono PCM at `rate`.
constexpr std::size_t pcm_frame_bytes(std::uint32_t rate) { return rate / 25; }

// The rates both services accept for the uplink.
constexpr bool is_uplink_opus_rate(std::uint32_t rate) {
  return rate == 16000 || rate == 24000 || rate == 48000;
}

enum class OpusApplication { Audio, Voip };

// Largest packet one frame may encode to.
inline constexpr std::size_t kMaxPacketBytes = 1024;

class OpusFrameEncoder {
 public:
  // A mono encoder at `rate` (a rate libopus accepts), tuned for speech: 48 kbit/s,
  // complexity 10, voice signal, no discontinuous transmission, no in-band FEC. Failures of
  // the tuning are ignored (the defaults still encode); a failure to create gives libopus's
  // error text.
  static std::expected<OpusFrameEncoder, std::string> create(std::uint32_t rate, OpusApplication application);

  OpusFrameEncoder(OpusFrameEncoder&& other) noexcept;
  OpusFrameEncoder& operator=(OpusFrameEncoder&& other) noexcept;
  OpusFrameEncoder(const OpusFrameEncoder&) = delete;
  OpusFrameEncoder& operator=(const OpusFrameEncoder&) = delete;
  ~OpusFrameEncoder();

  std::uint32_t sample_rate() const { return rate_; }
  std::size_t frame_bytes() const { return frame_bytes_; }
  std::size_t pending_bytes() const { return pending_.size(); }

  // One packet per whole frame of the pending bytes followed by `pcm`, in order; the bytes
  // after the last whole frame become the pending bytes. On an encoding failure (libopus's
  // text) nothing is kept of this call and the pending bytes stay as they were.
  std::expected<std::vector<Packet>, std::string> push(std::span<const std::uint8_t> pcm);
  // The pending bytes padded with silence to one frame, as a last packet; nothing when no
  // byte is pending. Empties the pending bytes.
  std::expected<std::vector<Packet>, std::string> flush_padded();
  void clear_pending() { pending_.clear(); }

 private:
  OpusFrameEncoder(::OpusEncoder* encoder, std::uint32_t rate);
  std::expected<Packet, std::string> encode_frame(std::span<const std::uint8_t> frame);

  ::OpusEncoder* encoder_ = nullptr;
  std::uint32_t rate_ = 0;
  std::size_t frame_bytes_ = 0;
  std::vector<std::uint8_t> pending_;
  std::vector<std::int16_t> samples_;
};

// Decodes downlink speech: 48 kHz mono packets, handed on as 24 kHz PCM.
class OpusSpeechDecoder {
 public:
  static std::expected<OpusSpeechDecoder, std::string> create();

  OpusSpeechDecoder(OpusSpeechDecoder&& other) noexcept;
  OpusSpeechDecoder& operator=(OpusSpeechDecoder&& other) noexcept;
  OpusSpeechDecoder(const OpusSpeechDecoder&) = delete;
  OpusSpeechDecoder& operator=(const OpusSpeechDecoder&) = delete;
  ~OpusSpeechDecoder();

  // One packet (up to 120 ms) decoded without FEC; every second sample from the first, as
  // little-endian 16-bit bytes. A failure gives libopus's error text.
  std::expected<std::vector<std::uint8_t>, std::string> decode_to_24k(std::span<const std::uint8_t> packet);

 private:
  explicit OpusSpeechDecoder(::OpusDecoder* decoder);
  ::OpusDecoder* decoder_ = nullptr;
  std::vector<std::int16_t> samples_;
};

// libopus's text for one of its error codes.
std::string opus_error_text(int code);

}  // namespace quorix_core::codec
