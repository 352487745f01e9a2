#include "tests/support/msbc_reference.hpp"

#include <sbc/sbc.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

namespace quorix_test {

std::vector<std::int16_t> sine_sweep(std::size_t samples, double amplitude) {
  std::vector<std::int16_t> out(samples);
  const double seconds = static_cast<double>(samples) / 16000.0;
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // Instantaneous frequency 100 + 6900 t / seconds.
    const double phase = 2 * std::numbers::pi * (100 * t + 6900 * t * t / (2 * seconds));
    out[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(phase)));
  }
  return out;
}

std::vector<std::int16_t> white_noise(std::size_t samples, int amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-amplitude, amplitude);
  std::vector<std::int16_t> out(samples);
  for (auto& s : out) s = static_cast<std::int16_t>(dist(rng));
  return out;
}

std::vector<MsbcFrame> msbc_encode(std::span<const std::int16_t> pcm) {
  sbc_t sbc;
  if (sbc_init_msbc(&sbc, 0) != 0) throw std::runtime_error("sbc_init_msbc failed");
  sbc.endian = SBC_LE;
  std::vector<MsbcFrame> frames;
  for (std::size_t at = 0; at + 120 <= pcm.size(); at += 120) {
    MsbcFrame frame{};
    ssize_t written = 0;
    const ssize_t used = sbc_encode(&sbc, pcm.data() + at, 240, frame.data(), frame.size(), &written);
    if (used != 240 || written != static_cast<ssize_t>(kMsbcFrameBytes)) {
      sbc_finish(&sbc);
      throw std::runtime_error("sbc_encode did not give one frame");
    }
    frames.push_back(frame);
  }
  sbc_finish(&sbc);
  return frames;
}

std::vector<std::int16_t> msbc_reference_decode(std::span<const MsbcFrame> frames) {
  sbc_t sbc;
  if (sbc_init_msbc(&sbc, 0) != 0) throw std::runtime_error("sbc_init_msbc failed");
  sbc.endian = SBC_LE;
  std::vector<std::int16_t> out;
  for (const MsbcFrame& frame : frames) {
    std::array<std::int16_t, 120> pcm{};
    std::size_t written = 0;
    const ssize_t used = sbc_decode(&sbc, frame.data(), frame.size(), pcm.data(), sizeof pcm, &written);
    if (used != static_cast<ssize_t>(kMsbcFrameBytes) || written != sizeof pcm) {
      sbc_finish(&sbc);
      throw std::runtime_error("sbc_decode did not give 120 samples");
    }
    out.insert(out.end(), pcm.begin(), pcm.end());
  }
  sbc_finish(&sbc);
  return out;
}

std::vector<std::uint8_t> msbc_packet(const MsbcFrame& frame, unsigned sequence) {
  std::vector<std::uint8_t> packet{0x9D, 0x01, static_cast<std::uint8_t>((sequence & 0x3) << 4)};
  packet.insert(packet.end(), frame.begin(), frame.end());
  packet.push_back(0x00);
  return packet;
}

double snr_db(std::span<const std::int16_t> reference, std::span<const std::int16_t> decoded) {
  if (reference.size() != decoded.size()) throw std::invalid_argument("snr_db: lengths differ");
  double signal = 0, noise = 0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const double r = reference[i], d = decoded[i];
    signal += r * r;
    noise += (r - d) * (r - d);
  }
  if (noise == 0) return INFINITY;
  return 10 * std::log10(signal / noise);
}

}  // namespace quorix_test
