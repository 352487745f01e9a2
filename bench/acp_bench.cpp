// The agent protocol client against the scripted agent: how fast session updates are decoded
// and broadcast, and how long calls take with many in flight answered out of order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/acp/client.hpp"
#include "core/runtime/logging.hpp"

namespace {

namespace asio = boost::asio;
using namespace quorix_core::acp;
namespace rt = quorix_core::runtime;
using Clock = std::chrono::steady_clock;

class NoRequests : public ReverseHandler {
 public:
  asio::awaitable<ReverseResult<RequestPermissionResponse>> request_permission(
      RequestPermissionRequest) override {
    co_return RequestPermissionResponse{{PermissionCancelled{}}};
  }
};

std::shared_ptr<AcpClient> start(const std::vector<std::string>& steps) {
  auto client =
      AcpClient::spawn(QUORIX_SCRIPTED_AGENT, steps, {}, std::nullopt, std::make_shared<NoRequests>());
  if (!client) throw std::runtime_error(client.error().display());
  return *client;
}

// Reads updates until `want` arrived or the agent exited; returns how many arrived and how
// many this receiver lost.
asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> drain(rt::broadcast::Receiver<AcpEvent>& rx,
                                                               std::uint64_t want) {
  std::uint64_t got = 0, lost = 0;
  while (got + lost < want) {
    auto op = rx.recv();
    auto ev = co_await std::move(op);
    if (!ev) {
      if (ev.error().kind == rt::broadcast::RecvError::Kind::Closed) break;
      lost += ev.error().skipped;
      continue;
    }
    if (std::holds_alternative<AcpEventUpdate>(*ev)) ++got;
    if (std::holds_alternative<AcpEventExited>(*ev)) break;
  }
  co_return std::make_pair(got, lost);
}

void BM_AcpChunksDecodedAndBroadcast(benchmark::State& state) {
  rt::log::init({}, "warn");
  constexpr std::uint64_t kChunks = 50000;
  double slow_lost = 0, fast_lost = 0;
  for (auto _ : state) {
    auto client = start({"wait", "chunks:" + std::to_string(kChunks) + ":40", "serve"});
    auto fast = client->subscribe();
    auto slow = client->subscribe();  // never read while the chunks stream
    const auto t0 = Clock::now();
    (void)client->cancel("go");
    auto done = asio::co_spawn(rt::app_runtime().executor(), drain(fast, kChunks), asio::use_future).get();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    fast_lost = static_cast<double>(done.second);
    slow_lost = static_cast<double>(client->events_sent() - slow.read_count() - 256);
  }
  state.counters["chunks_per_s"] =
      benchmark::Counter(static_cast<double>(kChunks) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["fast_lost"] = fast_lost;
  state.counters["slow_lost"] = slow_lost;
}
BENCHMARK(BM_AcpChunksDecodedAndBroadcast)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AcpCallsOutOfOrder(benchmark::State& state) {
  rt::log::init({}, "warn");
  constexpr int kInFlight = 100;
  auto client = start({"batches:" + std::to_string(kInFlight)});
  std::vector<double> latencies;
  for (auto _ : state) {
    std::vector<std::future<double>> calls;
    for (int i = 0; i < kInFlight; ++i) {
      auto one = [](std::shared_ptr<AcpClient> c) -> asio::awaitable<double> {
        const auto t0 = Clock::now();
        auto op = c->call("ping", Json::object(), std::chrono::seconds(30));
        auto r = co_await std::move(op);
        if (!r) throw std::runtime_error(r.error().display());
        co_return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      };
      calls.push_back(asio::co_spawn(rt::app_runtime().executor(), one(client), asio::use_future));
    }
    for (auto& f : calls) latencies.push_back(f.get());
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}
BENCHMARK(BM_AcpCallsOutOfOrder)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
