// The loopback model proxy's added latency per streamed chunk. A relay streams time-stamped
// server-sent events; a client reads them straight from the relay and through the proxy, on one
// stream and on 20 at once. The difference of the two delays is what the proxy adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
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

constexpr int kChunksPerStream = 50;
constexpr auto kChunkSpacing = std::chrono::milliseconds(2);

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A relay that answers every request with an event stream of time-stamped events, shaped like
// streamed chat-completion deltas.
asio::awaitable<void> timed_stream(net::HttpExchange& ex) {
  net::Headers headers{{"Content-Type", "text/event-stream"}};
  if (!co_await ex.start_chunked(200, std::move(headers))) co_return;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (int i = 0; i < kChunksPerStream; ++i) {
    tick.expires_after(kChunkSpacing);
    co_await tick.async_wait(asio::use_awaitable);
    const std::string event = "data: " + std::to_string(now_ns()) +
                              R"( {"choices":[{"index":0,"delta":{"content":" word"}}]})" + "\n\n";
    if (!co_await ex.write_chunk(event)) co_return;
  }
  if (!co_await ex.write_chunk("data: [DONE]\n\n")) co_return;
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
      if (event.starts_with("data: ") && event != "data: [DONE]") {
        mine.push_back(static_cast<double>(arrived - std::stoll(event.substr(6))) / 1000.0);
      }
    }
    return true;
  };
  net::HttpClient::HeadCallback on_head = [](int, const net::Headers&) { return true; };
  auto done = co_await client.stream(std::move(request), on_head, on_chunk);
  if (!done || *done != 200) throw std::runtime_error("stream failed");
  if (mine.size() != kChunksPerStream) throw std::runtime_error("events lost");
  std::lock_guard lock(mutex);
  delays.insert(delays.end(), mine.begin(), mine.end());
}

// CPU time and context switches, of the process or of the calling thread.
struct Usage {
  double cpu_us = 0;
  double switches = 0;

  static Usage of(int who) {
    rusage u{};
    getrusage(who, &u);
    Usage out;
    out.cpu_us = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
                 static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    out.switches = static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
    if (who == RUSAGE_THREAD) {
      // Finer than rusage's microseconds rounded to the scheduler tick.
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      out.cpu_us = static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
    }
    return out;
  }
};

struct Setup {
  // `loops`: the proxy's loops, zero for as many as the application gets by default.
  explicit Setup(unsigned loops) {
    quorix_core::runtime::log::init({}, "warn");
    relay = *net::HttpServer::start(relay_runtime.context().get_executor(), timed_stream);
    // The proxy's loops as the application gets them (one thread each), made here so that their
    // threads' CPU can be read.
    if (loops == 0) loops = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
    proxy::ProxyOptions options;
    for (unsigned i = 0; i < loops; ++i) {
      proxy_loops.push_back(std::make_unique<quorix_core::runtime::Runtime>("bench-proxy", 1));
      options.executors.push_back(proxy_loops.back()->context().get_executor());
    }
    auto started = client_runtime.block_on(proxy::LlmProxy::start(
        relay->base_url() + "/v1/llm", std::make_shared<FixedToken>(), "bench", options));
    if (!started) throw std::runtime_error(started.error());
    llm_proxy = std::move(*started);
  }
  ~Setup() {
    llm_proxy.stop();
    relay->stop_blocking(std::chrono::seconds(1));
  }

  // Of all the proxy's loop threads together.
  Usage proxy_loop_usage() {
    Usage sum;
    for (auto& loop : proxy_loops) {
      const Usage one =
          asio::post(loop->context(), asio::use_future([] { return Usage::of(RUSAGE_THREAD); })).get();
      sum.cpu_us += one.cpu_us;
      sum.switches += one.switches;
    }
    return sum;
  }

  quorix_core::runtime::Runtime relay_runtime{"bench-relay", 1};
  std::vector<std::unique_ptr<quorix_core::runtime::Runtime>> proxy_loops;
  quorix_core::runtime::Runtime client_runtime{"bench-client", 2};
  std::shared_ptr<net::HttpServer> relay;
  proxy::LlmProxy llm_proxy;
  net::HttpClient client;
};

// Delays (microseconds) and the usage they cost, of one way of reaching the relay.
struct Path {
  std::vector<double> delays;
  Usage process;
  Usage loop;

  void add(const Usage& process_used, const Usage& loop_used) {
    process.cpu_us += process_used.cpu_us;
    process.switches += process_used.switches;
    loop.cpu_us += loop_used.cpu_us;
    loop.switches += loop_used.switches;
  }
  double median() {
    std::sort(delays.begin(), delays.end());
    return delays.empty() ? 0 : delays[delays.size() / 2];
  }
  double mean() const {
    double sum = 0;
    for (double d : delays) sum += d;
    return delays.empty() ? 0 : sum / static_cast<double>(delays.size());
  }
};

// Runs `streams` streams at once, straight or through the proxy, and adds what they saw.
void run_streams(Setup& setup, int streams, bool through_proxy, Path& path) {
  std::mutex mutex;
  const Usage process_before = Usage::of(RUSAGE_SELF);
  const Usage loop_before = setup.proxy_loop_usage();
  std::vector<std::future<void>> running;
  for (int i = 0; i < streams; ++i) {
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
    auto task = read_stream(setup.client, std::move(request), path.delays, mutex);
    running.push_back(asio::co_spawn(setup.client_runtime.executor(), std::move(task), asio::use_future));
  }
  for (auto& r : running) r.get();
  const Usage process_after = Usage::of(RUSAGE_SELF);
  const Usage loop_after = setup.proxy_loop_usage();
  path.add({process_after.cpu_us - process_before.cpu_us, process_after.switches - process_before.switches},
           {loop_after.cpu_us - loop_before.cpu_us, loop_after.switches - loop_before.switches});
}

// Args: streams at once, and the proxy's loops (0: as many as the application gets here; 2 is
// what a two-core machine gets, 1 shows what a single loop can carry). Each iteration reads the
// same streams straight from the relay and then through the proxy, so that both ways see the same load of the
// machine; "added" is the difference. CPU and context switches are per chunk: of the whole process for each
// way (the difference is the proxy's share), and of the proxy's loop thread alone.
void BM_LlmProxyAddedLatency(benchmark::State& state) {
  Setup setup(static_cast<unsigned>(state.range(1)));
  const int streams = static_cast<int>(state.range(0));
  Path direct;
  Path proxied;
  for (auto _ : state) {
    run_streams(setup, streams, false, direct);
    run_streams(setup, streams, true, proxied);
  }
  const double chunks = static_cast<double>(proxied.delays.size());
  if (chunks == 0 || direct.delays.size() != proxied.delays.size()) {
    state.SkipWithError("events lost");
    return;
  }
  state.counters["direct_p50_us"] = direct.median();
  state.counters["proxy_p50_us"] = proxied.median();
  state.counters["added_p50_us"] = proxied.median() - direct.median();
  state.counters["added_mean_us"] = proxied.mean() - direct.mean();
  state.counters["added_cpu_us_per_chunk"] = (proxied.process.cpu_us - direct.process.cpu_us) / chunks;
  state.counters["added_csw_per_chunk"] = (proxied.process.switches - direct.process.switches) / chunks;
  state.counters["loop_cpu_us_per_chunk"] = proxied.loop.cpu_us / chunks;
  state.counters["loop_csw_per_chunk"] = proxied.loop.switches / chunks;
  state.SetItemsProcessed(state.iterations() * streams * kChunksPerStream * 2);
}
BENCHMARK(BM_LlmProxyAddedLatency)
    ->ArgNames({"streams", "loops"})
    ->Args({1, 0})
    ->Args({20, 0})
    ->Args({20, 2})
    ->Args({20, 1})
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
