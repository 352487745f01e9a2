#include "mini_sbc/frame_decoder.hpp"

namespace mini_sbc {

std::string_view to_string(FrameDecodeError error) {
  switch (error) {
    case FrameDecodeError::ByteError:
      return "ByteError";
    case FrameDecodeError::NoBlock:
      return "NoBlock";
    case FrameDecodeError::SizeBed:
      return "SizeBed";
    case FrameDecodeError::CRCBed:
      return "CRCBed";
  }
  return "ByteError";
}

std::expected<FrameDecoder, FrameDecodeError> FrameDecoder::new_skip_crc(const Config& config,
                                                                         FilterState& state,
                                                                         ByteInput input) {
  FrameDecoder decoder(config, state, input);
  std::array<std::uint8_t, 1> crc{};
  std::array<std::uint8_t, SUBBANDS / 2> packed{};
  if (!decoder.input_.read(crc) || !decoder.input_.read(packed))
    return std::unexpected(FrameDecodeError::ByteError);
  for (std::size_t i = 0; i < packed.size(); ++i) {
    decoder.scale_factors_[2 * i] = static_cast<std::uint8_t>(packed[i] >> 4);
    decoder.scale_factors_[2 * i + 1] = static_cast<std::uint8_t>(packed[i] & 0x0F);
  }
  decoder.bits_ = calculate_bits(config, decoder.scale_factors_);
  decoder.blocks_left_ = config.blocks;
  return decoder;
}

std::expected<std::uint32_t, FrameDecodeError> FrameDecoder::read_bits(int count) {
  std::uint32_t value = 0;
  while (count > 0) {
    if (bits_left_ == 0) {
      std::array<std::uint8_t, 1> byte{};
      if (!input_.read(byte)) return std::unexpected(FrameDecodeError::ByteError);
      current_ = byte[0];
      bits_left_ = 8;
    }
    const int take = std::min(count, bits_left_);
    const unsigned chunk = (static_cast<unsigned>(current_) >> (bits_left_ - take)) & ((1u << take) - 1u);
    value = (value << take) | chunk;
    bits_left_ -= take;
    count -= take;
  }
  return value;
}

std::expected<std::optional<Block>, FrameDecodeError> FrameDecoder::next() {
  if (blocks_left_ == 0) return std::optional<Block>{};
  ValidSubbands subbands;
  for (std::size_t sb = 0; sb < SUBBANDS; ++sb) {
    const int b = bits_[sb];
    if (b == 0) continue;
    if (b > 16) return std::unexpected(FrameDecodeError::ByteError);
    auto level = read_bits(b);
    if (!level) return std::unexpected(level.error());
    // 64-bit: (2q + 1) * 2^(s + 3) reaches 2^35.
    const std::int64_t scale = std::int64_t{1} << (scale_factors_[sb] + 3);
    const std::int64_t levels = (std::int64_t{1} << b) - 1;
    const std::int64_t value = ((2 * static_cast<std::int64_t>(*level) + 1) * scale) / levels - scale;
    subbands.values[sb] = static_cast<std::int32_t>(value);
  }
  const Block block = subbands.decode16(state_->step, state_->ring);
  state_->step = (state_->step + 1) % FILTER_ORDER;
  --blocks_left_;
  return std::optional<Block>{block};
}

}  // namespace mini_sbc
