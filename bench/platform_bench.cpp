#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "app/platform/screen.hpp"
#include "app/platform/sound.hpp"
#include "core/runtime/channel.hpp"

namespace {

namespace mpsc = quorix_core::runtime::mpsc;
using namespace quorix_app::platform;

// The capture callback's whole job: copy one 10 ms block (16 kHz mono s16) out of the server's
// buffer and hand it to the consumer without waiting; a consumer thread takes it.
void BM_CaptureBlockHandOff(benchmark::State& state) {
  constexpr size_t kFrames = 160;
  std::vector<int16_t> device(kFrames, 1234);
  AudioBlock block{device.data(), kFrames, AudioFormat{SampleFormat::I16, 16000, 1}};
  auto [tx, rx] = mpsc::channel<std::vector<int16_t>>(256);
  std::thread consumer([rx = std::move(rx)]() mutable {
    long sum = 0;
    while (auto chunk = rx.blocking_recv()) sum += (*chunk)[0];
    benchmark::DoNotOptimize(sum);
  });
  int64_t dropped = 0;
  CaptureCallback callback = [&tx, &dropped](const AudioBlock& b) {
    const auto* samples = static_cast<const int16_t*>(b.data);
    if (tx.try_send(std::vector<int16_t>(samples, samples + b.frames)) != quorix_core::runtime::TrySend::Ok)
      ++dropped;
  };
  for (auto _ : state) callback(block);
  { auto closing = std::move(tx); }
  consumer.join();
  state.counters["dropped"] = static_cast<double>(dropped);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureBlockHandOff)->UseRealTime();

// A 1600x900 picture of the screen, as the screen text reads it (needs DISPLAY).
void BM_ScreenImage1600x900(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("DISPLAY is not set (run under Xvfb)");
    return;
  }
  auto screen = default_screen_capture();
  for (auto _ : state) {
    auto image = screen->screen_image(Rect{0, 0, 1600, 900});
    if (!image) {
      state.SkipWithError(image.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(image->bgra.data());
  }
  state.SetBytesProcessed(state.iterations() * 1600 * 900 * 4);
}
BENCHMARK(BM_ScreenImage1600x900)->Unit(benchmark::kMillisecond);

}  // namespace
