// Decoding cost of one second of companion-device audio: mSBC from a tamiro remote (133 packets
// of 7.5 ms) beside libsbc's decoder, and the voice mouse's IMA ADPCM with the 8 → 16 kHz
// doubling. The counter audio_s_per_s is seconds of audio decoded per second of one core; 100
// means 1 % of a core.
#include <benchmark/benchmark.h>

#include <sbc/sbc.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "app/plugins/tamiro/frame.hpp"
#include "app/plugins/voice_mouse/adpcm.hpp"

namespace {

constexpr std::size_t kPackets = 133;  // 0.9975 s at 120 samples per packet
constexpr double kMsbcSeconds = kPackets * 120 / 16000.0;

// libsbc's mSBC frames of a speech-like signal (two sweeping tones).
std::vector<std::array<std::uint8_t, 57>> msbc_frames() {
  sbc_t sbc;
  if (sbc_init_msbc(&sbc, 0) != 0) std::abort();
  sbc.endian = SBC_LE;
  std::vector<std::array<std::uint8_t, 57>> frames(kPackets);
  for (std::size_t f = 0; f < kPackets; ++f) {
    std::array<std::int16_t, 120> pcm{};
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      const double t = static_cast<double>(f * 120 + i) / 16000.0;
      pcm[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * (200 + 400 * t) * t) +
                                         3000 * std::sin(2 * std::numbers::pi * (1500 + 900 * t) * t));
    }
    ssize_t written = 0;
    if (sbc_encode(&sbc, pcm.data(), sizeof pcm, frames[f].data(), frames[f].size(), &written) !=
            sizeof pcm ||
        written != 57)
      std::abort();
  }
  sbc_finish(&sbc);
  return frames;
}

void BM_MsbcDecodeOneSecond(benchmark::State& state) {
  const auto frames = msbc_frames();
  std::vector<std::vector<std::uint8_t>> packets;
  for (const auto& f : frames) {
    std::vector<std::uint8_t> p{0x9D, 0x01, 0x00};
    p.insert(p.end(), f.begin(), f.end());
    p.push_back(0);
    packets.push_back(std::move(p));
  }
  quorix_app::plugins::tamiro::frame::MsbcDecoder decoder;
  for (auto _ : state) {
    for (const auto& p : packets) {
      auto samples = decoder.decode_payload(p);
      benchmark::DoNotOptimize(samples.data());
    }
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(kMsbcSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MsbcDecodeOneSecond);

void BM_LibsbcMsbcDecodeOneSecond(benchmark::State& state) {
  const auto frames = msbc_frames();
  sbc_t sbc;
  if (sbc_init_msbc(&sbc, 0) != 0) std::abort();
  sbc.endian = SBC_LE;
  std::array<std::int16_t, 120> pcm{};
  for (auto _ : state) {
    for (const auto& f : frames) {
      std::size_t written = 0;
      sbc_decode(&sbc, f.data(), f.size(), pcm.data(), sizeof pcm, &written);
      benchmark::DoNotOptimize(pcm.data());
    }
  }
  sbc_finish(&sbc);
  state.counters["audio_s_per_s"] =
      benchmark::Counter(kMsbcSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LibsbcMsbcDecodeOneSecond);

void BM_AdpcmDoubledOneSecond(benchmark::State& state) {
  // 8 kHz for one second: 40 reports of 100 code bytes (200 samples each).
  std::vector<std::vector<std::uint8_t>> reports;
  std::uint32_t seed = 12345;
  for (int r = 0; r < 40; ++r) {
    std::vector<std::uint8_t> report{0x1B, 0x00, 0x00, 20, 0x00};
    for (int i = 0; i < 100; ++i) {
      seed = seed * 1664525u + 1013904223u;
      report.push_back(static_cast<std::uint8_t>(seed >> 24));
    }
    reports.push_back(std::move(report));
  }
  for (auto _ : state) {
    for (const auto& r : reports) {
      auto pcm = quorix_app::plugins::voice_mouse::hid::audio_report_to_pcm(r, false);
      benchmark::DoNotOptimize(pcm.data());
    }
  }
  state.counters["audio_s_per_s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AdpcmDoubledOneSecond);

}  // namespace
