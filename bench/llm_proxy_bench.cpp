// The loopback model proxy's added latency per streamed chunk: 20 streams at once, each event
// carrying the moment the relay wrote it, read once straight from the relay and once through
// the proxy. The difference of the two figures is what the proxy adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "app/plugins/llm_proxy.hpp"
#include "core/net/http_client.hpp"
#include "core/net/http_server.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace net = quorix_core::net;
namespace proxy = quorix_app::plugins::llm_proxy;
using Clock = std::chrono::steady_clock;

constexpr int kStreams = 20;
constexpr int kChunksPerStream = 50;
constexpr auto kChunkSpacing = std::chrono::milliseconds(2);

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A relay that answers every request with an event stream of time-stamped events.
asio::awaitable<void> timed_stream(net::HttpExchange& ex) {
  net::Headers headers{{"Content-Type", "text/event-stream"}};
  if (!co_await ex.start_chunked(200, std::move(headers))) co_return;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (int i = 0; i < kChunksPerStream; ++i) {
    tick.expires_after(kChunkSpacing);
    co_await tick.async_wait(asio::use_awaitable);
    const std::string event = "data: " + std::to_string(now_ns()) + "\n\n";
    if (!co_await ex.write_chunk(event)) co_return;
  }
  co_await ex.finish();
}

class FixedToken : public proxy::TokenProvider {
 public:
  asio::awaitable<std::expected<std::string, std::string>> get_token() override {
    co_return std::string("bench-token");
  }
};

// Reads one stream and adds the delay of each event to `delays` (microseconds).
asio::awaitable<void> read_stream(net::HttpClient client, net::HttpRequest request,
                                  std::vector<double>& delays, std::mutex& mutex) {
  std::string pending;
  std::vector<double> mine;
  mine.reserve(kChunksPerStream);
  net::HttpClient::ChunkCallback on_chunk = [&](std::string_view chunk) {
    const auto arrived = now_ns();
    pending += chunk;
    for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
      const std::string event = pending.substr(0, end);
      pending.erase(0, end + 2);
      if (event.starts_with("data: ")) {
        mine.push_back(static_cast<double>(arrived - std::stoll(event.substr(6))) / 1000.0);
      }
    }
    return true;
  };
  net::HttpClient::HeadCallback on_head = [](int, const net::Headers&) { return true; };
  auto done = co_await client.stream(std::move(request), on_head, on_chunk);
  if (!done || *done != 200) throw std::runtime_error("stream failed");
  std::lock_guard lock(mutex);
  delays.insert(delays.end(), mine.begin(), mine.end());
}

struct Setup {
  Setup() {
    quorix_core::runtime::log::init({}, "warn");
    relay = *net::HttpServer::start(relay_runtime.context().get_executor(), timed_stream);
    proxy::ProxyOptions options;
    options.executor = proxy_runtime.context().get_executor();
    auto started = proxy_runtime.block_on(proxy::LlmProxy::start(
        relay->base_url() + "/v1/llm", std::make_shared<FixedToken>(), "bench", options));
    if (!started) throw std::runtime_error(started.error());
    llm_proxy = std::move(*started);
  }
  ~Setup() {
    llm_proxy.stop();
    relay->stop_blocking(std::chrono::seconds(1));
  }

  quorix_core::runtime::Runtime relay_runtime{"bench-relay", 2};
  quorix_core::runtime::Runtime proxy_runtime{"bench-proxy", 2};
  quorix_core::runtime::Runtime client_runtime{"bench-client", 2};
  std::shared_ptr<net::HttpServer> relay;
  proxy::LlmProxy llm_proxy;
  net::HttpClient client;
};

void report(benchmark::State& state, std::vector<double>& delays) {
  if (delays.empty()) return;
  std::sort(delays.begin(), delays.end());
  double sum = 0;
  for (double d : delays) sum += d;
  state.counters["mean_us"] = sum / static_cast<double>(delays.size());
  state.counters["p50_us"] = delays[delays.size() / 2];
  state.counters["p99_us"] = delays[delays.size() * 99 / 100];
  state.counters["chunks"] = static_cast<double>(delays.size());
}

// Arg 0: straight from the relay; arg 1: through the proxy.
void BM_LlmProxyChunkLatency(benchmark::State& state) {
  Setup setup;
  const bool through_proxy = state.range(0) == 1;
  std::vector<double> delays;
  std::mutex mutex;
  for (auto _ : state) {
    std::vector<std::future<void>> running;
    for (int i = 0; i < kStreams; ++i) {
      net::HttpRequest request;
      request.method = "POST";
      request.body = R"({"stream":true})";
      request.timeout = std::chrono::seconds(30);
      if (through_proxy) {
        request.url = setup.llm_proxy.base_url() + "/v1/chat/completions";
        request.headers.add("Authorization", "Bearer " + setup.llm_proxy.key);
      } else {
        request.url = setup.relay->base_url() + "/v1/llm/chat/completions";
      }
      auto task = read_stream(setup.client, std::move(request), delays, mutex);
      running.push_back(asio::co_spawn(setup.client_runtime.executor(), std::move(task), asio::use_future));
    }
    for (auto& r : running) r.get();
  }
  report(state, delays);
  state.SetItemsProcessed(state.iterations() * kStreams * kChunksPerStream);
}
BENCHMARK(BM_LlmProxyChunkLatency)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
