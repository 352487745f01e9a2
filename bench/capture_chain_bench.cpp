// The microphone chain per second of 48 kHz stereo float input (the common desktop default):
// first-channel mono, resampling to 16 kHz, the audio processor on every 10 ms frame, the level
// and the 640-byte chunks into a queue. Beside it, a plain copy of the same samples in the same
// run, so the ratio says what the chain costs over merely touching the audio. One second of audio
// within 10 ms of CPU is the 1 % target.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "app/plugins/audio/capture_state.hpp"

namespace {

namespace audio = quorix_app::plugins::audio;
namespace pf = quorix_app::platform;
namespace rt = quorix_core::runtime;

constexpr std::size_t kRate = 48000;
constexpr std::size_t kChannels = 2;
constexpr std::size_t kBlockFrames = 480;  // the server's 10 ms blocks

std::vector<float> one_second_of_input() {
  std::vector<float> interleaved(kRate * kChannels);
  for (std::size_t f = 0; f < kRate; ++f) {
    // Speech-band content: a few partials, a little noise-like wobble.
    double t = double(f) / kRate;
    float v = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                                 0.1 * std::sin(2 * std::numbers::pi * 1330 * t) +
                                 0.05 * std::sin(2 * std::numbers::pi * 3170 * t + std::sin(f * 0.37)));
    interleaved[f * kChannels] = v;
    interleaved[f * kChannels + 1] = -v;
  }
  return interleaved;
}

void BM_CaptureChainPerSecondOf48kStereo(benchmark::State& state) {
  auto input = one_second_of_input();
  auto processor = audio::make_audio_processor(false);
  if (!processor) return state.SkipWithError(processor.error().c_str());
  auto [level_tx, level_rx] = rt::watch::channel<float>(0.0f);
  audio::CaptureState chain(std::move(*processor), std::nullopt, false, std::move(level_tx));
  auto resampler = *audio::make_capture_resampler(kRate);
  std::vector<float> accumulator;
  accumulator.reserve(2048);
  auto [tx, rx] = rt::mpsc::channel<audio::PcmChunk>(0);
  std::size_t chunks = 0;
  for (auto _ : state) {
    for (std::size_t off = 0; off < kRate; off += kBlockFrames) {
      pf::AudioBlock block{input.data() + off * kChannels, kBlockFrames,
                           pf::AudioFormat{pf::SampleFormat::F32, kRate, kChannels}};
      auto mono = audio::device_buffer_to_mono(block);
      audio::feed_capture(mono, resampler, accumulator, chain, &tx);
    }
    state.PauseTiming();
    while (rx.try_recv()) ++chunks;
    state.ResumeTiming();
  }
  // 50 chunks per second of audio once the resampler's first block is through.
  state.counters["chunks_per_s_audio"] = benchmark::Counter(double(chunks) / double(state.iterations()));
  state.SetLabel("one iteration = 1 s of audio; time per iteration / 1 s = share of one core");
}
BENCHMARK(BM_CaptureChainPerSecondOf48kStereo)->Unit(benchmark::kMillisecond);

// The same second of samples, copied block by block into a buffer the size of the chain's output.
void BM_PlainCopyPerSecondOf48kStereo(benchmark::State& state) {
  auto input = one_second_of_input();
  std::vector<float> out(kBlockFrames * kChannels);
  for (auto _ : state) {
    for (std::size_t off = 0; off < kRate; off += kBlockFrames) {
      std::memcpy(out.data(), input.data() + off * kChannels, out.size() * sizeof(float));
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetLabel("one iteration = 1 s of audio");
}
BENCHMARK(BM_PlainCopyPerSecondOf48kStereo)->Unit(benchmark::kMicrosecond);

}  // namespace
