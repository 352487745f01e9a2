#include "app/plugins/voice_mouse/adpcm.hpp"

#include <algorithm>
#include <array>

#include "app/plugins/tamiro/frame.hpp"

namespace quorix_app::plugins::voice_mouse::hid {
namespace {

constexpr std::array<std::int32_t, 89> STEP_TABLE{
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr std::array<int, 16> INDEX_TABLE{-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};
constexpr std::size_t HEADER_BYTES = 5;

}  // namespace

std::vector<std::int16_t> decode_ima_adpcm_block(std::span<const std::uint8_t> report) {
  if (report.size() <= HEADER_BYTES) return {};
  std::int32_t predictor =
      static_cast<std::int16_t>(static_cast<std::uint16_t>(report[1] | (report[2] << 8)));
  int index = std::min<int>(report[3], 88);
  const auto codes = report.subspan(HEADER_BYTES);
  std::vector<std::int16_t> out;
  out.reserve(codes.size() * 2);
  const auto expand = [&](unsigned code) {
    const std::int32_t step = STEP_TABLE[static_cast<std::size_t>(index)];
    std::int32_t diff = step / 8;
    if (code & 4) diff += step;
    if (code & 2) diff += step / 2;
    if (code & 1) diff += step / 4;
    predictor = std::clamp(code & 8 ? predictor - diff : predictor + diff, -32768, 32767);
    index = std::clamp(index + INDEX_TABLE[code], 0, 88);
    out.push_back(static_cast<std::int16_t>(predictor));
  };
  for (std::uint8_t byte : codes) {
    expand(byte & 0x0F);
    expand(byte >> 4);
  }
  return out;
}

std::vector<std::int16_t> double_to_16k(std::span<const std::int16_t> samples) {
  std::vector<std::int16_t> out;
  out.reserve(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    out.push_back(samples[i]);
    const std::int32_t next = i + 1 < samples.size() ? samples[i + 1] : samples[i];
    // Arithmetic shift: the floor of the halved sum, also for negative sums.
    out.push_back(static_cast<std::int16_t>((samples[i] + next) >> 1));
  }
  return out;
}

std::vector<std::uint8_t> audio_report_to_pcm(std::span<const std::uint8_t> report, bool sample_16k) {
  const auto samples = decode_ima_adpcm_block(report);
  if (samples.empty()) return {};
  if (sample_16k) return tamiro::frame::samples_to_le_bytes(samples);
  return tamiro::frame::samples_to_le_bytes(double_to_16k(samples));
}

}  // namespace quorix_app::plugins::voice_mouse::hid
