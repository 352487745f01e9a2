#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/net/http_client.hpp"
#include "core/net/http_server.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace net = quorix_core::net;

asio::awaitable<void> small_answer(net::HttpExchange& ex) {
  net::ServerResponse res;
  res.headers.add("Content-Type", "application/json");
  res.body = R"({"ok":true})";
  co_await ex.respond(std::move(res));
}

struct LoopbackPeer {
  LoopbackPeer() {
    server = *net::HttpServer::start(runtime.executor(), small_answer);
    request.url = server->base_url() + "/ping";
  }
  ~LoopbackPeer() { server->stop_blocking(std::chrono::seconds(1)); }

  quorix_core::runtime::Runtime runtime{"bench-server", 2};
  std::shared_ptr<net::HttpServer> server;
  net::HttpClient client;
  net::HttpRequest request;
};

// A small GET over one kept-alive connection, from a blocking caller.
void BM_HttpGetKeepAliveBlocking(benchmark::State& state) {
  LoopbackPeer peer;
  for (auto _ : state) {
    auto res = peer.client.request_blocking(peer.request);
    if (!res || res->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HttpGetKeepAliveBlocking)->UseRealTime();

// The same from a coroutine awaiting each answer on the caller's runtime.
void BM_HttpGetKeepAliveAwaited(benchmark::State& state) {
  LoopbackPeer peer;
  quorix_core::runtime::Runtime caller("bench-caller", 1);
  for (auto _ : state) {
    auto res = asio::co_spawn(caller.executor(), peer.client.request(peer.request), asio::use_future).get();
    if (!res || res->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HttpGetKeepAliveAwaited)->UseRealTime();

}  // namespace
