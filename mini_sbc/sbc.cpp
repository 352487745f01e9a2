#include "mini_sbc/sbc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace mini_sbc {
namespace {

// Loudness offsets of 8 subbands at 16 kHz.
constexpr std::array<int, SUBBANDS> OFFSET8_16K{-2, 0, 0, 0, 0, 0, 0, 1};

// The 8-subband filter bank's low-pass prototype (80 taps, symmetric: taps 41 to 79 mirror
// taps 39 to 1).
constexpr std::array<double, 41> PROTO_HALF{
    0.00000000E+00,  1.56575398E-04,  3.43256425E-04,  5.54620202E-04,  8.23919506E-04,  1.13992507E-03,
    1.47640169E-03,  1.78371725E-03,  2.01182542E-03,  2.10371989E-03,  1.99454554E-03,  1.61656283E-03,
    9.02154502E-04,  -1.78805361E-04, -1.64973098E-03, -3.49717454E-03, -5.65949473E-03, -8.02941163E-03,
    -1.04584443E-02, -1.27472335E-02, -1.46525263E-02, -1.59045603E-02, -1.62208471E-02, -1.53184106E-02,
    -1.29371806E-02, -8.85757540E-03, -2.92408442E-03, 4.91578024E-03,  1.46404076E-02,  2.61098752E-02,
    3.90751381E-02,  5.31873032E-02,  6.79989431E-02,  8.29847578E-02,  9.75753918E-02,  1.11196689E-01,
    1.23264548E-01,  1.33264415E-01,  1.40753505E-01,  1.45389847E-01,  1.46955068E-01,
};

constexpr int MATRIX_BITS = 13;
constexpr int WINDOW_BITS = 18;
// Ring values carry the subband values' 2 extra bits; the window's factor 8 is 3 bits less shift.
constexpr int OUTPUT_SHIFT = WINDOW_BITS + 2 - 3;

// The matrixing rows N[n][i] = cos((i + 1/2) * n * pi / 8) for the 8 rows n the ring keeps
// (the other 8 of the 16 follow by symmetry: V(n) = -V(16 - n) = V(32 - n), V(8) = 0).
constexpr std::array<int, SUBBANDS> KEPT_ROWS{4, 5, 6, 7, 13, 14, 15, 16};

struct Tables {
  std::array<std::array<std::int64_t, SUBBANDS>, SUBBANDS> matrix{};
  std::array<std::int64_t, 80> window{};
};

const Tables& tables() {
  static const Tables t = [] {
    Tables out;
    for (std::size_t r = 0; r < SUBBANDS; ++r)
      for (std::size_t i = 0; i < SUBBANDS; ++i)
        out.matrix[r][i] =
            std::llround(std::cos((static_cast<double>(i) + 0.5) * KEPT_ROWS[r] * std::numbers::pi / 8.0) *
                         (1 << MATRIX_BITS));
    // The synthesis window D: the prototype with every odd group of 16 taps negated (the sign
    // of the cosine modulation folded in), times -8; the 8 goes into the output shift.
    for (std::size_t i = 0; i < 80; ++i) {
      const double proto = PROTO_HALF[i <= 40 ? i : 80 - i];
      const double signed_proto = (i / 16) % 2 == 1 ? -proto : proto;
      out.window[i] = -std::llround(signed_proto * (1 << WINDOW_BITS));
    }
    return out;
  }();
  return t;
}

// The 8 values of the 16-value vector V that a step contributes at `age` steps back: the first
// half of V for even ages, the second half for odd ones, rebuilt from the kept rows.
std::array<std::int64_t, SUBBANDS> contribution(const std::array<std::int32_t, SUBBANDS>& kept,
                                                std::size_t age) {
  const auto v = [&](int n) -> std::int64_t { return kept[n <= 7 ? n - 4 : n - 9]; };
  if (age % 2 == 0) return {v(4), v(5), v(6), v(7), 0, -v(7), -v(6), -v(5)};
  return {-v(4), v(13), v(14), v(15), v(16), v(15), v(14), v(13)};
}

}  // namespace

Bits calculate_bits(const Config& config, const ScaleFactors& scale_factors) {
  const std::size_t nsb = std::min(config.subbands, SUBBANDS);
  std::array<int, SUBBANDS> need{};
  int max_need = std::numeric_limits<int>::min();
  for (std::size_t sb = 0; sb < nsb; ++sb) {
    if (scale_factors[sb] == 0) {
      need[sb] = -5;
    } else {
      const int loudness = scale_factors[sb] - OFFSET8_16K[sb];
      need[sb] = loudness > 0 ? loudness / 2 : loudness;
    }
    max_need = std::max(max_need, need[sb]);
  }

  int bitcount = 0, slicecount = 0, bitslice = max_need + 1;
  do {
    --bitslice;
    bitcount += slicecount;
    slicecount = 0;
    for (std::size_t sb = 0; sb < nsb; ++sb) {
      if (need[sb] > bitslice + 1 && need[sb] < bitslice + 16)
        ++slicecount;
      else if (need[sb] == bitslice + 1)
        slicecount += 2;
    }
  } while (bitcount + slicecount < config.bitpool);
  if (bitcount + slicecount == config.bitpool) {
    bitcount += slicecount;
    --bitslice;
  }

  std::array<int, SUBBANDS> bits{};
  for (std::size_t sb = 0; sb < nsb; ++sb)
    bits[sb] = need[sb] < bitslice + 2 ? 0 : std::min(need[sb] - bitslice, 16);
  for (std::size_t sb = 0; bitcount < config.bitpool && sb < nsb; ++sb) {
    if (bits[sb] >= 2 && bits[sb] < 16) {
      ++bits[sb];
      ++bitcount;
    } else if (need[sb] == bitslice + 1 && config.bitpool > bitcount + 1) {
      bits[sb] = 2;
      bitcount += 2;
    }
  }
  for (std::size_t sb = 0; bitcount < config.bitpool && sb < nsb; ++sb) {
    if (bits[sb] < 16) {
      ++bits[sb];
      ++bitcount;
    }
  }
  Bits out{};
  for (std::size_t sb = 0; sb < nsb; ++sb) out[sb] = static_cast<std::uint8_t>(bits[sb]);
  return out;
}

std::array<std::int16_t, SUBBANDS> ValidSubbands::decode16(
    std::size_t step, std::array<std::array<std::int32_t, SUBBANDS>, FILTER_ORDER>& ring) const {
  const Tables& t = tables();
  auto& slot = ring[step % FILTER_ORDER];
  for (std::size_t r = 0; r < SUBBANDS; ++r) {
    std::int64_t acc = 0;
    for (std::size_t i = 0; i < SUBBANDS; ++i) acc += t.matrix[r][i] * values[i];
    slot[r] = static_cast<std::int32_t>(acc >> MATRIX_BITS);
  }

  std::array<std::int64_t, SUBBANDS> x{};
  for (std::size_t age = 0; age < FILTER_ORDER; ++age) {
    const auto u = contribution(ring[(step + FILTER_ORDER - age) % FILTER_ORDER], age);
    for (std::size_t j = 0; j < SUBBANDS; ++j) x[j] += u[j] * t.window[age * SUBBANDS + j];
  }
  std::array<std::int16_t, SUBBANDS> out{};
  for (std::size_t j = 0; j < SUBBANDS; ++j)
    out[j] = static_cast<std::int16_t>(std::clamp<std::int64_t>(x[j] >> OUTPUT_SHIFT, -32768, 32767));
  return out;
}

}  // namespace mini_sbc
