// Invokes answered over the bridge: the round trip seen by a page, and what each invoke costs
// the process in CPU time and context switches (getrusage around the measured loop, the
// client's own thread included, since it runs in the same process).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "app/bridge/bridge.hpp"
#include "app/framework/window_host.hpp"
#include "app/commands/registry.hpp"
#include "app/framework/state.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/timer.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace quorix_app;
using Clock = std::chrono::steady_clock;

struct Socket {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket, false> ws{io};
  Socket(std::uint16_t port, const std::string& target) {
    asio::ip::tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + std::to_string(port), target);
    beast::flat_buffer b;
    ws.read(b);  // the window's state, pushed on connect
  }
  // One sequential invoke of get_platform; its round trip in microseconds.
  double invoke(int id, beast::flat_buffer& buffer) {
    const auto start = Clock::now();
    ws.write(asio::buffer(R"({"id":)" + std::to_string(id) + R"(,"cmd":"get_platform"})"));
    buffer.clear();
    ws.read(buffer);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
};

struct Usage {
  double cpu_us = 0;
  long switches = 0;
  static Usage now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
    return {us(u.ru_utime) + us(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
  }
};

// A bridge on its own runtime (as many threads as the application's) with every command and
// a long asynchronous command in flight.
struct Rig {
  quorix_core::runtime::Runtime runtime{"bench", quorix_core::runtime::kAppRuntimeThreads};
  commands::CommandTable table;
  AppState app_state;
  std::unique_ptr<commands::Dispatcher> dispatcher;
  WindowHost host;
  std::shared_ptr<bridge::Bridge> bridge;
  std::vector<std::unique_ptr<Socket>> pages;

  explicit Rig(int windows_open) {
    commands::register_all_commands(table);
    table.add_async("bench_long",
                    [](commands::CommandContext&, commands::Payload) -> asio::awaitable<commands::Outcome> {
                      co_await quorix_core::runtime::sleep_for(std::chrono::hours(1));
                      co_return commands::json_answer();
                    });
    dispatcher = std::make_unique<commands::Dispatcher>(table, runtime, commands::CommandContext{&app_state});
    bridge = *bridge::Bridge::start(runtime, *dispatcher, host, {});
    const char* labels[] = {"hub", "floating-bar", "card-window", "avatar-window"};
    for (int i = 0; i < windows_open; ++i)
      pages.push_back(std::make_unique<Socket>(
          bridge->port(), "/ipc?label=" + std::string(labels[i % 4]) + "&token=" + bridge->token()));
    pages.front()->ws.write(asio::buffer(nlohmann::json{{"id", 0}, {"cmd", "bench_long"}}.dump()));
  }
  ~Rig() {
    pages.clear();
    bridge->stop();
  }
};

void report(benchmark::State& state, std::vector<double>& micros, Usage before, Usage after) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  const double n = static_cast<double>(micros.size());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["cpu_us_per_invoke"] = (after.cpu_us - before.cpu_us) / n;
  state.counters["switches_per_invoke"] = static_cast<double>(after.switches - before.switches) / n;
}

// One page invoking, `windows` pages connected.
void BM_BridgeInvokeRoundTrip(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  auto& page = *rig.pages.front();
  std::vector<double> micros;
  int id = 1;
  beast::flat_buffer buffer;
  const auto before = Usage::now();
  for (auto _ : state) micros.push_back(page.invoke(id++, buffer));
  report(state, micros, before, Usage::now());
}
BENCHMARK(BM_BridgeInvokeRoundTrip)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The load run: 8 pages, each making 20,000 sequential invokes from its own thread at once.
void BM_BridgeLoad8x20000(benchmark::State& state) {
  constexpr int kPages = 8;
  constexpr int kInvokes = 20000;
  Rig rig(kPages);
  for (auto _ : state) {
    std::vector<std::vector<double>> per_page(kPages);
    const auto before = Usage::now();
    std::vector<std::thread> clients;
    for (int p = 0; p < kPages; ++p) {
      clients.emplace_back([&, p] {
        beast::flat_buffer buffer;
        per_page[p].reserve(kInvokes);
        for (int i = 1; i <= kInvokes; ++i) per_page[p].push_back(rig.pages[p]->invoke(i, buffer));
      });
    }
    for (auto& t : clients) t.join();
    const auto after = Usage::now();
    std::vector<double> micros;
    for (auto& v : per_page) micros.insert(micros.end(), v.begin(), v.end());
    report(state, micros, before, after);
  }
}
BENCHMARK(BM_BridgeLoad8x20000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
