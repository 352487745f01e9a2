// A role switch's model download over loopback: 50 MB streamed into the avatar cache, with the
// progress events it sends. The body is produced piece by piece on the server side, so the
// resident-set growth measured here is the downloader's own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/commands/assistant/profiles.hpp"
#include "app/framework/app_handle.hpp"
#include "core/net/http_client.hpp"
#include "core/net/http_server.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace net = quorix_core::net;
namespace as = quorix_app::commands::assistant;

constexpr std::size_t kFileBytes = 50u << 20;
constexpr std::size_t kPiece = 64u << 10;

asio::awaitable<void> serve_model(net::HttpExchange& ex) {
  static const std::string piece(kPiece, 'v');
  net::Headers headers;
  headers.add("Content-Type", "application/octet-stream");
  auto starting = ex.start_chunked(200, std::move(headers));
  if (!co_await std::move(starting)) co_return;
  for (std::size_t sent = 0; sent < kFileBytes; sent += kPiece) {
    if (!co_await ex.write_chunk(piece)) co_return;
  }
  co_await ex.finish();
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_RoleSwitchDownload50MBOverLoopback(benchmark::State& state) {
  quorix_core::runtime::Runtime server_rt("bench-avatar-server", 1);
  quorix_core::runtime::Runtime client_rt("bench-avatar-client", 1);
  auto server = *net::HttpServer::start(server_rt.executor(), serve_model);
  char dir_template[] = "/tmp/quorix-avatar-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);

  std::atomic<std::uint64_t> events{0};
  quorix_app::AppHandle app;
  app.emit = [&events](std::string_view, const nlohmann::ordered_json&) { events++; };
  net::HttpClient client;

  const long rss_before = max_rss_kib();
  for (auto _ : state) {
    as::ProgressState progress;
    progress.last_at = std::chrono::steady_clock::now();
    as::PlanEntry entry{server->base_url() + "/m/model.vrm", dir / "m_model.vrm"};
    auto done = asio::co_spawn(client_rt.executor(),
                               as::stream_download(&app, client, "bench", entry, kFileBytes, progress),
                               asio::use_future)
                    .get();
    if (!done) state.SkipWithError(done.error().c_str());
    state.PauseTiming();
    std::filesystem::remove(entry.dest);
    state.ResumeTiming();
  }
  const long rss_after = max_rss_kib();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["progress_events_per_file"] =
      static_cast<double>(events.load()) / static_cast<double>(state.iterations());
  state.counters["peak_rss_MiB"] = static_cast<double>(rss_after) / 1024.0;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(rss_after - rss_before) / 1024.0;
  server->stop_blocking(std::chrono::seconds(1));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RoleSwitchDownload50MBOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
