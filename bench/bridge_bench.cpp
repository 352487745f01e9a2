#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "app/bridge/bridge.hpp"
#include "app/bridge/window_host.hpp"
#include "app/commands/registry.hpp"
#include "app/shell/state.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/timer.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace quorix_app;

struct Socket {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws{io};
  Socket(std::uint16_t port, const std::string& target) {
    asio::ip::tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.handshake("127.0.0.1:" + std::to_string(port), target);
    beast::flat_buffer b;
    ws.read(b);  // the window's state, pushed on connect
  }
};

// One invoke answered over the bridge, measured from send to answer, while `windows` pages are
// connected and a long asynchronous command is in flight.
void BM_BridgeInvokeRoundTrip(benchmark::State& state) {
  const int windows_open = static_cast<int>(state.range(0));
  quorix_core::runtime::Runtime runtime("bench", 2);
  commands::CommandTable table;
  commands::register_all_commands(table);
  table.add_async("bench_long", [](commands::CommandContext&, commands::Payload) -> asio::awaitable<commands::Outcome> {
    co_await quorix_core::runtime::sleep_for(std::chrono::hours(1));
    co_return commands::json_answer();
  });
  AppState app_state;
  commands::Dispatcher dispatcher(table, runtime, commands::CommandContext{&app_state});
  bridge::WindowHost host;
  auto bridge = *bridge::Bridge::start(runtime, dispatcher, host, {});
  std::vector<std::unique_ptr<Socket>> pages;
  for (int i = 0; i < windows_open; ++i) {
    const char* labels[] = {"hub", "floating-bar", "card-window", "avatar-window"};
    pages.push_back(std::make_unique<Socket>(
        bridge->port(), "/ipc?label=" + std::string(labels[i % 4]) + "&token=" + bridge->token()));
  }
  auto& page = *pages.front();
  page.ws.write(asio::buffer(nlohmann::json{{"id", 0}, {"cmd", "bench_long"}}.dump()));

  std::vector<double> micros;
  int id = 1;
  beast::flat_buffer buffer;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    page.ws.write(asio::buffer(nlohmann::json{{"id", id++}, {"cmd", "get_platform"}}.dump()));
    buffer.clear();
    page.ws.read(buffer);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  pages.clear();
  bridge->stop();
}
BENCHMARK(BM_BridgeInvokeRoundTrip)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
