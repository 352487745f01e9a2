#include <benchmark/benchmark.h>

#include <string>

#include "app/framework/log_buffer.hpp"

namespace {

// One formatted line pushed into the shared ring; ->Threads(8) measures contention.
void BM_LogRingPush(benchmark::State& state) {
  const std::string line =
      "2026-12-16T21:47:26.123Z INFO [quorix_app::windows] a typical line of about eighty chars";
  for (auto _ : state) quorix_app::log_buffer::push(line);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRingPush)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
