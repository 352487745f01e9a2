// What the running assistant session adds to the user's voice on its way to the dialog service:
// the time from one 20 ms microphone chunk (640 bytes of 16 kHz PCM) entering the session's
// microphone queue to its Opus packet arriving at a loopback dialog service. The session is the
// real one (started by `assistant_begin_inner`, typed mode so no sound device is needed, with
// the Opus codec negotiated); chunks go one at a time, each after the previous packet arrived,
// so the figure is the loop's own latency without queueing. It includes the service's read and
// this thread's wake-up, so it is an upper bound of the loop's share. The raw-PCM run shows the
// same path without the Opus encoder.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/account_state.hpp"
#include "app/commands/assistant/session.hpp"
#include "app/framework/state.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_ws_server.hpp"

namespace {

namespace assistant = quorix_app::commands::assistant;
using Clock = std::chrono::steady_clock;
using quorix_test::WsConnectionRecord;

// One second of a voiced, speech-like signal at 16 kHz as 50 chunks of 20 ms.
std::vector<quorix_app::plugins::audio::PcmChunk> speech_chunks() {
  std::vector<quorix_app::plugins::audio::PcmChunk> chunks;
  for (int c = 0; c < 50; ++c) {
    quorix_app::plugins::audio::PcmChunk chunk(640);
    for (int i = 0; i < 320; ++i) {
      const double t = static_cast<double>(c * 320 + i) / 16000.0;
      const double envelope = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 3.0 * t);
      const double voiced = std::sin(2.0 * std::numbers::pi * 140.0 * t) +
                            0.4 * std::sin(2.0 * std::numbers::pi * 900.0 * t) +
                            0.2 * std::sin(2.0 * std::numbers::pi * 3200.0 * t);
      const auto s = static_cast<std::int16_t>(std::lround(9000.0 * envelope * voiced));
      chunk[2 * i] = static_cast<std::uint8_t>(s & 0xFF);
      chunk[2 * i + 1] = static_cast<std::uint8_t>((s >> 8) & 0xFF);
    }
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// A running session against a loopback dialog service that answers bot-ready and then only
// records what it receives.
struct LiveSession {
  quorix_test::FakeWsServer server{quorix_test::WsScript{
      .steps = {quorix_test::WsStep::text(R"({"label":"rtvi-ai","type":"bot-ready","data":{}})")}}};
  quorix_app::commands::AccountState account;
  quorix_app::AppState state;
  quorix_app::AppHandle app;
  std::optional<quorix_app::plugins::audio::ChunkSender> mic;

  explicit LiveSession(const std::string& codec) {
    assistant::AssistantLimits limits;
    limits.idle = std::chrono::hours(1);
    assistant::set_limits(limits);
    quorix_core::account::RemoteServiceConfig config;
    quorix_core::account::RemoteProviderConfig dialog;
    dialog.provider = "dialog";
    dialog.base_url = server.url("/");
    dialog.extra_params = nlohmann::ordered_json{{"codec", codec}};
    config.dialog = dialog;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         quorix_core::runtime::clock().wall_now().time_since_epoch())
                         .count();
    config.pemu_token = quorix_core::account::PemuToken{"bench-token", now, now + 600};
    account.remote.set_current(config);
    state.account = &account;
    app.state = &state;
    app.emit = [](std::string_view, const nlohmann::ordered_json&) {};
    app.emit_to = [](std::string_view, std::string_view, const nlohmann::ordered_json&) {};

    auto begun = quorix_core::runtime::app_runtime().block_on(
        assistant::assistant_begin_inner(app, state, std::nullopt, std::nullopt, false, /*text_mode=*/true));
    if (!begun) throw std::runtime_error("assistant start failed: " + begun.error());
    auto lock = quorix_app::lock_or_recover(assistant::active_assistant_mutex());
    mic.emplace(assistant::active_assistant()->audio_tx);
  }

  ~LiveSession() {
    mic.reset();
    assistant::assistant_end_now(app);
    // Bounded: the loop's clean-up and its close task finish within moments.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (
        ((assistant::ASSISTANT_GENERATION.load() & 1) != 0 || assistant::testing::live_session_tasks() > 0) &&
        Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    assistant::set_limits({});
  }

  // Hands `chunk` to the loop and waits until the service holds `packets` packets in all. The
  // service gets nothing but client-ready and the packets, so the count of frames is enough (and
  // stays cheap however long the run).
  void send_and_wait(const quorix_app::plugins::audio::PcmChunk& chunk, std::size_t packets) {
    if (mic->try_send(chunk) != quorix_core::runtime::TrySend::Ok)
      throw std::runtime_error("microphone queue refused a chunk");
    if (!server.wait_until([&](const std::vector<WsConnectionRecord>& c) {
          return !c.empty() && c[0].frames.size() >= 1 + packets;
        }))
      throw std::runtime_error("no packet arrived");
  }
};

double cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(u.ru_utime) + us(u.ru_stime);
}

void BM_AssistantLoopMicChunkToSocket(benchmark::State& state, const std::string& codec) {
  const auto chunks = speech_chunks();
  LiveSession session(codec);
  std::size_t packets = 0;
  // Warm-up: the encoder is created with the first chunk.
  for (int i = 0; i < 10; ++i) session.send_and_wait(chunks[i], ++packets);

  std::vector<double> micros;
  std::size_t next = 0;
  const double cpu_before = cpu_us();
  for (auto _ : state) {
    const auto& chunk = chunks[next++ % chunks.size()];
    const auto start = Clock::now();
    session.send_and_wait(chunk, ++packets);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double cpu_after = cpu_us();
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["max_us"] = micros.back();
  state.counters["cpu_us_per_chunk"] = (cpu_after - cpu_before) / static_cast<double>(micros.size());
}
BENCHMARK_CAPTURE(BM_AssistantLoopMicChunkToSocket, opus, std::string("opus"))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AssistantLoopMicChunkToSocket, pcm, std::string("pcm"))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
