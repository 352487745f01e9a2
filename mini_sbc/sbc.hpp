#pragma once
// The parts of SBC that wideband speech (mSBC) needs: loudness bit allocation for one channel
// of 8 subbands, and the fixed-point synthesis filter bank.
#include <array>
#include <cstddef>
#include <cstdint>

namespace mini_sbc {

inline constexpr std::size_t SUBBANDS = 8;
inline constexpr std::size_t BLOCKS = 15;
inline constexpr std::size_t FILTER_ORDER = 10;

// The stream's fixed parameters. mSBC fixes every one of them; the record only names them.
struct Config {
  int sample_rate_hz = 16000;
  std::size_t subbands = SUBBANDS;
  std::size_t blocks = BLOCKS;
  int bitpool = 26;
};
inline constexpr Config MSBC{};

// The synthesis history: FILTER_ORDER steps of 8 matrixed values, and the step written next.
struct FilterState {
  std::array<std::array<std::int32_t, SUBBANDS>, FILTER_ORDER> ring{};
  std::size_t step = 0;

  void reset() { *this = FilterState{}; }
  bool operator==(const FilterState&) const = default;
};

using ScaleFactors = std::array<std::uint8_t, SUBBANDS>;
using Bits = std::array<std::uint8_t, SUBBANDS>;

// Bits per subband by the loudness rule; never more than 16.
Bits calculate_bits(const Config& config, const ScaleFactors& scale_factors);

// One block's dequantised subband values (4 times the standard's sample scale).
struct Subbands {
  std::array<std::int32_t, SUBBANDS> values{};
};

// Subband values that passed decoding; only they can be synthesised.
struct ValidSubbands : Subbands {
  // Matrixes the values into the ring at `step`, then combines the ring's ten steps through
  // the synthesis window into 8 saturated 16-bit samples.
  std::array<std::int16_t, SUBBANDS> decode16(
      std::size_t step, std::array<std::array<std::int32_t, SUBBANDS>, FILTER_ORDER>& ring) const;
};

}  // namespace mini_sbc
