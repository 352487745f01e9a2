// The desktop tool server's round trip for one tools/call: 1 and 8 clients at once, each on
// its own kept-alive connection, against a field that takes the text at once. The figures are
// the server's share (parse, checks, the hop to the blocking pool and back, the answer).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "app/plugins/desktop_mcp/desktop_mcp.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace mcp = quorix_app::plugins::desktop_mcp;
using Clock = std::chrono::steady_clock;

constexpr int kCallsPerClient = 200;

class ImmediateField : public mcp::FocusWriter {
 public:
  std::optional<quorix_core::context::AppContext> capture_context() override { return std::nullopt; }
  std::expected<mcp::InsertOutcome, mcp::InsertError> insert_text(
      const std::string&, const quorix_core::context::AppContext*) override {
    return mcp::InsertOutcome::DirectInsert;
  }
};

// One client on one connection: `calls` round trips, each delay added in microseconds.
void run_client(std::uint16_t port, const std::string& request, int calls, std::vector<double>& out) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  socket.set_option(asio::ip::tcp::no_delay(true));
  asio::streambuf buffer;
  out.reserve(out.size() + static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    asio::write(socket, asio::buffer(request));
    const std::size_t head_size = asio::read_until(socket, buffer, "\r\n\r\n");
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_size);
    buffer.consume(head_size);
    if (!head.starts_with("HTTP/1.1 200")) throw std::runtime_error("unexpected answer: " + head);
    const auto at = head.find("Content-Length: ");
    if (at == std::string::npos) throw std::runtime_error("no length");
    const std::size_t length = std::stoul(head.substr(at + 16));
    if (buffer.size() < length) asio::read(socket, buffer, asio::transfer_exactly(length - buffer.size()));
    buffer.consume(length);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

void BM_DesktopMcpToolCall(benchmark::State& state) {
  quorix_core::runtime::log::init({}, "warn");
  const int clients = static_cast<int>(state.range(0));
  quorix_core::runtime::Runtime runtime{"bench-mcp", 2};
  quorix_core::runtime::BlockingPool pool{2};
  mcp::DesktopMcpOptions options;
  options.executor = runtime.context().get_executor();
  options.writer = std::make_shared<ImmediateField>();
  options.blocking = &pool;
  auto started = mcp::DesktopMcp::start({}, options);
  if (!started) throw std::runtime_error(started.error());
  auto server = *started;

  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"write_to_focus","arguments":{"text":"你好"}}})";
  const std::string request =
      "POST /mcp?token=" + server->token() +
      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;

  std::vector<std::vector<double>> per_client(static_cast<std::size_t>(clients));
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] { run_client(server->port(), request, kCallsPerClient, per_client[c]); });
    }
    for (auto& t : threads) t.join();
  }
  server->stop();

  std::vector<double> delays;
  for (auto& d : per_client) delays.insert(delays.end(), d.begin(), d.end());
  std::sort(delays.begin(), delays.end());
  if (!delays.empty()) {
    state.counters["p50_us"] = delays[delays.size() / 2];
    state.counters["p99_us"] = delays[delays.size() * 99 / 100];
    state.counters["calls"] = static_cast<double>(delays.size());
  }
  state.SetItemsProcessed(state.iterations() * clients * kCallsPerClient);
}
BENCHMARK(BM_DesktopMcpToolCall)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
