// Lip-sync frames for one second of 24 kHz speech-like audio, as the assistant session computes
// them for every speech chunk it receives.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/viseme/viseme.hpp"

namespace {

// A voiced tone with a moving formant and an amplitude envelope, enough to exercise every branch.
std::vector<std::int16_t> speech_like_second() {
  std::vector<std::int16_t> out(24000);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 24000.0;
    const double envelope = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 3.0 * t);
    const double voiced = std::sin(2.0 * std::numbers::pi * 140.0 * t) +
                          0.4 * std::sin(2.0 * std::numbers::pi * (700.0 + 900.0 * envelope) * t) +
                          0.2 * std::sin(2.0 * std::numbers::pi * 3200.0 * t);
    out[i] = static_cast<std::int16_t>(std::lround(9000.0 * envelope * voiced));
  }
  return out;
}

void BM_VisemeProcessChunkOneSecond(benchmark::State& state) {
  const auto samples = speech_like_second();
  quorix_app::viseme::VisemeProcessor processor;
  for (auto _ : state) {
    auto frames = processor.process_chunk(samples);
    benchmark::DoNotOptimize(frames.data());
  }
}
BENCHMARK(BM_VisemeProcessChunkOneSecond)->Unit(benchmark::kMicrosecond);

}  // namespace
