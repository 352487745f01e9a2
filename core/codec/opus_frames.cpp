#include "core/codec/opus_frames.hpp"

#include <algorithm>
#include <utility>

#include <opus/opus.h>

namespace quorix_core::codec {

namespace {

constexpr int kBitRate = 48000;
constexpr int kComplexity = 10;
// 120 ms at 48 kHz: the longest packet Opus allows.
constexpr int kMaxDecodedSamples = 5760;

}  // namespace

std::string opus_error_text(int code) { return opus_strerror(code); }

OpusFrameEncoder::OpusFrameEncoder(::OpusEncoder* encoder, std::uint32_t rate)
    : encoder_(encoder), rate_(rate), frame_bytes_(pcm_frame_bytes(rate)), samples_(frame_bytes_ / 2) {}

std::expected<OpusFrameEncoder, std::string> OpusFrameEncoder::create(std::uint32_t rate,
                                                                      OpusApplication application) {
  int err = OPUS_OK;
  const int app = application == OpusApplication::Audio ? OPUS_APPLICATION_AUDIO : OPUS_APPLICATION_VOIP;
  ::OpusEncoder* enc = opus_encoder_create(static_cast<opus_int32>(rate), 1, app, &err);
  if (err != OPUS_OK || enc == nullptr) {
    if (enc != nullptr) opus_encoder_destroy(enc);
    return std::unexpected(opus_error_text(err));
  }
  (void)opus_encoder_ctl(enc, OPUS_SET_BITRATE(kBitRate));
  (void)opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(kComplexity));
  (void)opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  (void)opus_encoder_ctl(enc, OPUS_SET_DTX(0));
  (void)opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(0));
  return OpusFrameEncoder(enc, rate);
}

OpusFrameEncoder::OpusFrameEncoder(OpusFrameEncoder&& other) noexcept
    : encoder_(std::exchange(other.encoder_, nullptr)),
      rate_(other.rate_),
      frame_bytes_(other.frame_bytes_),
      pending_(std::move(other.pending_)),
      samples_(std::move(other.samples_)) {}

OpusFrameEncoder& OpusFrameEncoder::operator=(OpusFrameEncoder&& other) noexcept {
  if (this != &other) {
    if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
    encoder_ = std::exchange(other.encoder_, nullptr);
    rate_ = other.rate_;
    frame_bytes_ = other.frame_bytes_;
    pending_ = std::move(other.pending_);
    samples_ = std::move(other.samples_);
  }
  return *this;
}

OpusFrameEncoder::~OpusFrameEncoder() {
  if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

std::expected<Packet, std::string> OpusFrameEncoder::encode_frame(std::span<const std::uint8_t> frame) {
  // The wire order is little-endian whatever the host's order is.
  for (std::size_t i = 0; i < samples_.size(); ++i)
    samples_[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(frame[2 * i]) |
                                            static_cast<std::uint16_t>(frame[2 * i + 1]) << 8);
  Packet out(kMaxPacketBytes, 0);
  const opus_int32 n = opus_encode(encoder_, samples_.data(), static_cast<int>(samples_.size()), out.data(),
                                   static_cast<opus_int32>(out.size()));
  if (n < 0) return std::unexpected(opus_error_text(n));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::expected<std::vector<Packet>, std::string> OpusFrameEncoder::push(std::span<const std::uint8_t> pcm) {
  // Only a tail left over from the previous call costs a copy; otherwise the chunk is read
  // where it lies.
  std::vector<std::uint8_t> joined;
  std::span<const std::uint8_t> data = pcm;
  if (!pending_.empty()) {
    joined.reserve(pending_.size() + pcm.size());
    joined.assign(pending_.begin(), pending_.end());
    joined.insert(joined.end(), pcm.begin(), pcm.end());
    data = joined;
  }
  const std::size_t whole = data.size() - data.size() % frame_bytes_;
  std::vector<Packet> packets;
  packets.reserve(whole / frame_bytes_);
  for (std::size_t off = 0; off < whole; off += frame_bytes_) {
    auto packet = encode_frame(data.subspan(off, frame_bytes_));
    if (!packet) return std::unexpected(std::move(packet.error()));
    packets.push_back(std::move(*packet));
  }
  auto rest = data.subspan(whole);
  pending_.assign(rest.begin(), rest.end());
  return packets;
}

std::expected<std::vector<Packet>, std::string> OpusFrameEncoder::flush_padded() {
  std::vector<Packet> packets;
  if (pending_.empty()) return packets;
  std::vector<std::uint8_t> frame(frame_bytes_, 0);
  std::copy(pending_.begin(), pending_.end(), frame.begin());
  auto packet = encode_frame(frame);
  if (!packet) return std::unexpected(std::move(packet.error()));
  pending_.clear();
  packets.push_back(std::move(*packet));
  return packets;
}

OpusSpeechDecoder::OpusSpeechDecoder(::OpusDecoder* decoder)
    : decoder_(decoder), samples_(kMaxDecodedSamples) {}

std::expected<OpusSpeechDecoder, std::string> OpusSpeechDecoder::create() {
  int err = OPUS_OK;
  ::OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  if (err != OPUS_OK || dec == nullptr) {
    if (dec != nullptr) opus_decoder_destroy(dec);
    return std::unexpected(opus_error_text(err));
  }
  return OpusSpeechDecoder(dec);
}

OpusSpeechDecoder::OpusSpeechDecoder(OpusSpeechDecoder&& other) noexcept
    : decoder_(std::exchange(other.decoder_, nullptr)), samples_(std::move(other.samples_)) {}

OpusSpeechDecoder& OpusSpeechDecoder::operator=(OpusSpeechDecoder&& other) noexcept {
  if (this != &other) {
    if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
    decoder_ = std::exchange(other.decoder_, nullptr);
    samples_ = std::move(other.samples_);
  }
  return *this;
}

OpusSpeechDecoder::~OpusSpeechDecoder() {
  if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
}

std::expected<std::vector<std::uint8_t>, std::string> OpusSpeechDecoder::decode_to_24k(
    std::span<const std::uint8_t> packet) {
  const int n = opus_decode(decoder_, packet.data(), static_cast<opus_int32>(packet.size()), samples_.data(),
                            kMaxDecodedSamples, 0);
  if (n < 0) return std::unexpected(opus_error_text(n));
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; i += 2) {
    const auto v = static_cast<std::uint16_t>(samples_[static_cast<std::size_t>(i)]);
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace quorix_core::codec
