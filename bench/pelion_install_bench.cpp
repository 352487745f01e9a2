// Installing a 100 MB runtime release in four shards from a loopback release host: the time of
// the whole install (download, digests, extraction, move) and how far the process's peak
// resident memory grows during it (the shards are streamed, so it should stay far below the
// release's size).
#include <benchmark/benchmark.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/plugins/pelion/installer.hpp"
#include "core/net/http_server.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = quorix_core::net;
namespace inst = quorix_app::plugins::pelion::installer;

constexpr std::size_t kReleaseBytes = 100u << 20;
constexpr std::size_t kShards = 4;

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// A tar.gz of run.sh and one file of noise, so that the archive is about as large as its content.
std::string make_release() {
  std::string payload(kReleaseBytes, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < payload.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(payload.data() + i, &x, std::min<std::size_t>(8, payload.size() - i));
  }
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  auto add = [&](const char* name, const std::string& content, int mode) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, static_cast<mode_t>(mode));
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  };
  add("pelion/run.sh", "#!/bin/sh\n", 0755);
  add("pelion/payload.bin", payload, 0644);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

struct Host {
  std::string prefix;
  std::string manifest;
  std::vector<std::string> shards;
};

boost::asio::awaitable<void> serve_release(net::HttpExchange& ex, const Host& host) {
  const std::string& path = ex.request().path;
  const std::string name = path.substr(std::min(path.size(), host.prefix.size()));
  if (name == "manifest.json") {
    net::ServerResponse answer{200, {{"Content-Type", "application/json"}}, host.manifest, false};
    auto op = ex.respond(std::move(answer));
    co_await std::move(op);
    co_return;
  }
  const std::string* body = nullptr;
  for (std::size_t i = 0; i < host.shards.size(); ++i)
    if (name == fmt::format("s{}", i)) body = &host.shards[i];
  if (!body) {
    net::ServerResponse missing{404, {}, "", false};
    auto op = ex.respond(std::move(missing));
    co_await std::move(op);
    co_return;
  }
  net::Headers headers{{"Content-Type", "application/octet-stream"}};
  auto head = ex.start_chunked(200, std::move(headers));
  co_await std::move(head);
  for (std::size_t at = 0; at < body->size(); at += 256 * 1024) {
    auto write = ex.write_chunk(std::string_view(*body).substr(at, 256 * 1024));
    co_await std::move(write);
  }
  auto end = ex.finish();
  co_await std::move(end);
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}

void BM_PelionInstall100MB(benchmark::State& state) {
  quorix_core::runtime::log::init({}, "warn", stderr);
  const fs::path home = fs::temp_directory_path() / fmt::format("quorix-pelion-bench-{}", ::getpid());
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  const std::string archive = make_release();
  std::vector<std::string> shards;
  const std::size_t piece = (archive.size() + kShards - 1) / kShards;
  for (std::size_t at = 0; at < archive.size(); at += piece) shards.push_back(archive.substr(at, piece));
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < shards.size(); ++i)
    list.push_back(
        {{"name", fmt::format("s{}", i)}, {"sha256", sha256_hex(shards[i])}, {"size", shards[i].size()}});
  const std::string version(inst::EXPECTED_VERSION);
  const std::string manifest =
      nlohmann::json{{"version", version}, {"platform", "linux"}, {"arch", "x"}, {"shards", list}}.dump();
  const std::string prefix = fmt::format("/pelion/{}/linux-{}/", version, inst::arch_key());

  quorix_core::runtime::Runtime server_rt("bench-release-host", 2);
  const Host host{prefix, manifest, shards};
  net::HttpHandler handler = [&host](net::HttpExchange& ex) { return serve_release(ex, host); };
  auto server = *net::HttpServer::start(server_rt.context().get_executor(), handler);
  ::setenv("QUORIX_PELION_RELEASE_URL", fmt::format("http://127.0.0.1:{}/pelion", server->port()).c_str(), 1);

  quorix_core::runtime::Runtime rt("bench-install", 2);
  quorix_app::AppHandle app;
  long growth_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(home / ".quorix");
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak-RSS count
    const long before = status_kb("VmRSS:");
    state.ResumeTiming();
    auto result = boost::asio::co_spawn(rt.executor(), inst::install_to(app, version, false, true),
                                        boost::asio::use_future)
                      .get();
    state.PauseTiming();
    if (!result) state.SkipWithError(result.error().c_str());
    growth_kb = std::max(growth_kb, status_kb("VmHWM:") - before);
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_MB"] = static_cast<double>(growth_kb) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archive.size()));
  server->stop_blocking(std::chrono::milliseconds(0));
  fs::remove_all(home);
}
BENCHMARK(BM_PelionInstall100MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
