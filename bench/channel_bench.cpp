#include <benchmark/benchmark.h>

#include <thread>

#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace mpsc = quorix_core::runtime::mpsc;
using boost::asio::awaitable;

// Items handed from a plain thread to a plain thread through a bounded queue.
void BM_ChannelThreadToThread(benchmark::State& state) {
  const auto items = state.range(0);
  for (auto _ : state) {
    auto [tx, rx] = mpsc::channel<int>(64);
    std::thread producer([tx = std::move(tx), items]() mutable {
      for (int i = 0; i < items; ++i) tx.blocking_send(i);
    });
    long sum = 0;
    while (auto v = rx.blocking_recv()) sum += *v;
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_ChannelThreadToThread)->Arg(10000)->UseRealTime();

awaitable<long> drain(mpsc::Receiver<int> rx) {
  long sum = 0;
  while (auto v = co_await rx.recv()) sum += *v;
  co_return sum;
}

// Items handed from a plain thread (an audio callback, say) to a task on the runtime.
void BM_ChannelThreadToTask(benchmark::State& state) {
  const auto items = state.range(0);
  quorix_core::runtime::Runtime runtime("bench", 1);
  for (auto _ : state) {
    auto [tx, rx] = mpsc::channel<int>(64);
    auto result = boost::asio::co_spawn(runtime.executor(), drain(std::move(rx)), boost::asio::use_future);
    for (int i = 0; i < items; ++i) tx.blocking_send(i);
    { auto done = std::move(tx); }
    benchmark::DoNotOptimize(result.get());
  }
  state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_ChannelThreadToTask)->Arg(10000)->UseRealTime();

}  // namespace
