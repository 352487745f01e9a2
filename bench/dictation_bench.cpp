// The dictation worker's own share of a dictation's end: from the audio queue's close to the
// final text handed to the listener, with a recogniser that answers at once and no language
// model, so neither network nor model time is counted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/dictation_asr.hpp"
#include "core/engine/run_session.hpp"
#include "core/llm/model_manager.hpp"
#include "core/runtime/runtime.hpp"

// The worker's inputs are filled in field by field.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace qs = quorix_core::session;
namespace mpsc = quorix_core::runtime::mpsc;
using boost::asio::awaitable;

// Answers its final text as soon as the input ended; until then a read waits until abandoned.
class InstantRecognizer final : public qs::DictationRecognizer {
 public:
  awaitable<quorix_core::asr::AsrResult> connect(const quorix_core::asr::AsrConfig&) override {
    co_return quorix_core::asr::AsrResult{};
  }
  awaitable<quorix_core::asr::AsrResult> send_audio(std::span<const std::uint8_t>) override {
    co_return quorix_core::asr::AsrResult{};
  }
  awaitable<quorix_core::asr::AsrResult> finish_input() override {
    finished_ = true;
    co_return quorix_core::asr::AsrResult{};
  }
  awaitable<qs::AsrEventResult> next_event() override {
    if (finished_ && !given_) {
      given_ = true;
      co_return qs::AsrEvent::final_segment("hello world, this is the benchmark speaking");
    }
    if (given_) co_return qs::AsrEvent::closed();
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    co_await never.async_wait(boost::asio::use_awaitable);
    co_return qs::AsrEvent::closed();
  }
  awaitable<std::optional<qs::AsrEventResult>> next_event_for(
      std::chrono::steady_clock::duration limit) override {
    if (auto ready = try_next_event()) co_return ready;
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, limit);
    co_await wait.async_wait(boost::asio::use_awaitable);
    co_return try_next_event();
  }
  std::optional<qs::AsrEventResult> try_next_event() override {
    if (finished_ && !given_) {
      given_ = true;
      return qs::AsrEvent::final_segment("hello world, this is the benchmark speaking");
    }
    if (given_) return qs::AsrEvent::closed();
    return std::nullopt;
  }
  awaitable<void> close() override { co_return; }

 private:
  bool finished_ = false;
  bool given_ = false;
};

void BM_DictationCloseToFinalText(benchmark::State& state) {
  quorix_core::runtime::Runtime runtime("bench-dictation", 2);
  auto models = std::make_shared<quorix_core::llm::ModelManager>();
  std::vector<double> micros;
  for (auto _ : state) {
    auto [audio_tx, audio_rx] = mpsc::channel<qs::AudioFrame>(qs::kAudioQueueCapacity);
    auto [event_tx, event_rx] = mpsc::channel<qs::SessionEvent>(qs::kEventQueueCapacity);
    auto [mode_tx, mode_rx] =
        quorix_core::runtime::watch::channel<qs::SessionMode>(qs::SessionMode::transcript());
    qs::SessionInputs inputs{
        .event_tx = std::move(event_tx), .audio_rx = std::move(audio_rx), .mode_rx = std::move(mode_rx)};
    inputs.model_manager = models;
    inputs.recognizer = [] { return std::make_unique<InstantRecognizer>(); };
    runtime.spawn(qs::run_session(std::move(inputs)), "bench-worker");
    // Recording: wait for Ready, then 50 frames (one second of audio).
    while (auto e = event_rx.blocking_recv())
      if (std::holds_alternative<qs::Ready>(*e)) break;
    for (int i = 0; i < 50; ++i) audio_tx.blocking_send(qs::AudioFrame(640, 0));

    const auto closed = std::chrono::steady_clock::now();
    { auto done = std::move(audio_tx); }
    while (auto e = event_rx.blocking_recv())
      if (std::holds_alternative<qs::FinalText>(*e)) break;
    const auto elapsed = std::chrono::steady_clock::now() - closed;
    const double us = std::chrono::duration<double, std::micro>(elapsed).count();
    micros.push_back(us);
    state.SetIterationTime(us / 1e6);
    while (event_rx.blocking_recv()) {}
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  if (!micros.empty()) {
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }
}
BENCHMARK(BM_DictationCloseToFinalText)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace
