#pragma once
// The reference mSBC codec (libsbc) and test signals, for checking the application's decoder
// against an independent implementation.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quorix_test {

inline constexpr std::size_t kMsbcFrameBytes = 57;
using MsbcFrame = std::array<std::uint8_t, kMsbcFrameBytes>;

// A sine sweeping 100 Hz → 7 kHz over the whole length, at `amplitude`.
std::vector<std::int16_t> sine_sweep(std::size_t samples, double amplitude = 12000.0);
// White noise from a fixed seed.
std::vector<std::int16_t> white_noise(std::size_t samples, int amplitude = 8000, unsigned seed = 7);

// libsbc's mSBC frames of `pcm` (120 samples per frame; a short tail is left out).
std::vector<MsbcFrame> msbc_encode(std::span<const std::int16_t> pcm);
// libsbc's own decoding of the frames, in order, by one decoder.
std::vector<std::int16_t> msbc_reference_decode(std::span<const MsbcFrame> frames);

// The 61-byte packet a tamiro remote sends for a frame: 9D 01, the sequence byte (sequence
// number in bits 4 and 5), the 57 frame bytes, one padding byte.
std::vector<std::uint8_t> msbc_packet(const MsbcFrame& frame, unsigned sequence = 0);

// Signal-to-noise ratio of `decoded` against `reference`, in dB (equal lengths).
double snr_db(std::span<const std::int16_t> reference, std::span<const std::int16_t> decoded);

}  // namespace quorix_test
