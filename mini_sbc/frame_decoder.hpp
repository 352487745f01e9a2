#pragma once
// Decodes one mSBC frame (from its CRC byte on) block by block into 16-bit PCM, advancing the
// caller's synthesis history. A frame that fails partway leaves the history half-advanced; the
// caller resets it.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "mini_sbc/io.hpp"
#include "mini_sbc/sbc.hpp"

namespace mini_sbc {

enum class FrameDecodeError { ByteError, NoBlock, SizeBed, CRCBed };

// The error's name, which is also its display text.
std::string_view to_string(FrameDecodeError error);

using Block = std::array<std::int16_t, SUBBANDS>;

class FrameDecoder {
 public:
  // Reads (and does not check) the CRC byte, then the scale factors, and allocates the bits.
  static std::expected<FrameDecoder, FrameDecodeError> new_skip_crc(const Config& config, FilterState& state,
                                                                    ByteInput input);

  // The next block of 8 samples, nullopt after the last block, or the frame's failure.
  std::expected<std::optional<Block>, FrameDecodeError> next();

 private:
  FrameDecoder(const Config& config, FilterState& state, ByteInput input)
      : config_(config), state_(&state), input_(input) {}
  std::expected<std::uint32_t, FrameDecodeError> read_bits(int count);

  Config config_;
  FilterState* state_;
  ByteInput input_;
  std::uint8_t current_ = 0;
  int bits_left_ = 0;
  ScaleFactors scale_factors_{};
  Bits bits_{};
  std::size_t blocks_left_ = 0;
};

}  // namespace mini_sbc
