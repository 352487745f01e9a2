// The progress dispatcher under a burst of 5,000 agent message chunks, with its throttled
// snapshots going into a real history file: how many updates it handles per second, and how
// many it loses when the broadcast (256 items) overruns. The paced run sends 1,000 per second.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "app/commands/pelion/active_session.hpp"
#include "app/commands/pelion/dispatcher.hpp"
#include "app/commands/pelion/subagent_records.hpp"
#include "core/bram_history/bram_history.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace pr = quorix_app::commands::pelion::runtime;
namespace acp = quorix_core::acp;
namespace bh = quorix_core::bram_history;
namespace rt = quorix_core::runtime;

constexpr int kUpdates = 5000;

class Home {
 public:
  Home() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorix-dispatch-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    setenv("HOME", dir_.c_str(), 1);
    bh::reset_for_testing();
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

acp::AcpEvent chunk(const std::string& session, int i) {
  acp::SessionNotification n;
  n.sessionId = session;
  n.update.value = acp::AgentMessageChunk{acp::ContentBlock::text("token " + std::to_string(i) + " ")};
  return acp::AcpEventUpdate{std::move(n)};
}

void run(benchmark::State& state, std::chrono::microseconds spacing) {
  static Home home;
  rt::Runtime waiter("bench-wait", 1);
  double lost_total = 0;
  double handled_total = 0;
  double seconds_total = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string session = "bench-" + std::to_string(++round);
    pr::reset_active_session_for_testing();
    auto summary = std::make_shared<pr::Shared<std::string>>();
    auto plan = std::make_shared<pr::Shared<std::optional<std::string>>>();
    auto parts = std::make_shared<pr::Shared<std::vector<nlohmann::json>>>();
    if (pr::try_acquire_active(session, "bench-conv", "bench", std::nullopt, summary, plan, parts))
      std::abort();
    std::atomic<int> emitted{0};
    quorix_app::AppHandle app;
    app.emit = [&](std::string_view, const nlohmann::ordered_json&) { emitted.fetch_add(1); };
    auto [tx, rx] = rt::broadcast::channel<acp::AcpEvent>(acp::kEventCapacity);
    auto started = pr::dispatcher::start(app, session, rx, summary, plan, parts);

    const auto begin = std::chrono::steady_clock::now();
    auto next = begin;
    for (int i = 0; i < kUpdates; ++i) {
      if (spacing.count() > 0) {
        next += spacing;
        std::this_thread::sleep_until(next);
      }
      tx.send(chunk(session, i));
    }
    auto caught_up = started.progress->wait_for(tx.sent_count(), std::chrono::minutes(2));
    if (!waiter.block_on(std::move(caught_up))) std::abort();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    started.handle.abort();
    if (!pr::wait_for_snapshots(std::chrono::minutes(2))) std::abort();
    seconds_total += seconds;
    handled_total += emitted.load();
    lost_total += kUpdates - emitted.load();
  }
  pr::reset_active_session_for_testing();
  state.counters["updates_per_s"] = handled_total / seconds_total;
  state.counters["lost"] = benchmark::Counter(lost_total, benchmark::Counter::kAvgIterations);
}

void BM_DispatcherBurst(benchmark::State& state) { run(state, std::chrono::microseconds(0)); }
void BM_DispatcherPaced1000PerSecond(benchmark::State& state) { run(state, std::chrono::microseconds(1000)); }

BENCHMARK(BM_DispatcherBurst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DispatcherPaced1000PerSecond)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
