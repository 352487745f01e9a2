// On-device speech: the voice-activity model per 32 ms frame, and the recogniser's real-time
// factor on the tiny model of the tests (the library's own cost around a model: feature
// extraction, the session run, decoding).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/asr/sherpa_local/model_files.hpp"
#include "core/asr/sherpa_local/recognizer.hpp"
#include "core/dialog/local_vad.hpp"
#include "core/dialog/vad_engine.hpp"

namespace {

std::vector<std::int16_t> voiced_frames(std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<std::int16_t>(6000 * std::sin(i * 0.05) * (0.6 + 0.4 * std::sin(i * 0.003)));
  return s;
}

// One model inference per 512-sample frame, as the detector runs it.
void BM_SileroVadFrame(benchmark::State& state) {
  auto engine = quorix_core::dialog::VadEngine::create();
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  const auto audio = voiced_frames(512 * 64);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize((*engine)->probability(std::span(audio).subspan((i % 64) * 512, 512)));
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SileroVadFrame)->Unit(benchmark::kMicrosecond);

// The whole detector on 20 ms capture chunks (five frames per eight pushes).
void BM_LocalVadPush20ms(benchmark::State& state) {
  auto vad = quorix_core::dialog::LocalVad::create();
  if (!vad) {
    state.SkipWithError(vad.error().c_str());
    return;
  }
  const auto audio = voiced_frames(320 * 400);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vad->push(std::span(audio).subspan((i % 400) * 320, 320), false));
    ++i;
  }
}
BENCHMARK(BM_LocalVadPush20ms)->Unit(benchmark::kMicrosecond);

// Real-time factor of one recognition of `seconds` of audio on the tiny model: the counter
// "rtf" is processing time / audio time.
void BM_RecogniserTinyModelRtf(benchmark::State& state) {
  namespace fs = std::filesystem;
  static const bool ready = [] {
    const fs::path home = fs::temp_directory_path() / ("quorix-bench-sherpa-" + std::to_string(::getpid()));
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    const char* src = std::getenv("QUORIX_SOURCE_DIR");
    const std::string script =
        std::string(src ? src : QUORIX_BENCH_SOURCE_DIR) + "/tests/support/make_tiny_sensevoice.py";
    const std::string cmd = "/usr/bin/python3 '" + script + "' '" +
                            quorix_core::asr::sherpa_local::resolve_model_dir().string() + "'";
    return std::system(cmd.c_str()) == 0 && quorix_core::asr::sherpa_local::prewarm("en").has_value();
  }();
  if (!ready) {
    state.SkipWithError("the tiny model or the recogniser library is not available");
    return;
  }
  const auto seconds = static_cast<std::size_t>(state.range(0));
  std::vector<float> audio(16000 * seconds);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.2f * static_cast<float>(std::sin(i * 0.05));
  for (auto _ : state) benchmark::DoNotOptimize(quorix_core::asr::sherpa_local::recognize_segment(audio));
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations() * seconds),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecogniserTinyModelRtf)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
