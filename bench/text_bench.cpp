#include <benchmark/benchmark.h>

#include <string>

#include "core/net/sse.hpp"
#include "core/text/utf8.hpp"
#include "core/text/words.hpp"

namespace {

// A chat-completion stream of 200 small deltas, fed in network-sized chunks.
void BM_SseChatStream(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < 200; ++i)
    stream += "data: {\"choices\":[{\"delta\":{\"content\":\"词" + std::to_string(i) + "\"}}]}\n\n";
  stream += "data: [DONE]\n\n";
  const auto chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    quorix_core::net::SseParser parser;
    std::size_t events = 0;
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk)
      (void)parser.push(std::string_view(stream).substr(pos, chunk), [&](auto&&) { ++events; });
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_SseChatStream)->Arg(64)->Arg(4096);

// Mixed-script dictation text of about 1 KiB.
std::string mixed_text() {
  std::string s;
  while (s.size() < 1024) s += "今天下午三点 meeting with the team, カタカナ 한국어 😀 ok. ";
  return s;
}

void BM_CountWords(benchmark::State& state) {
  const std::string text = mixed_text();
  for (auto _ : state) benchmark::DoNotOptimize(quorix_core::count_words(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountWords);

void BM_Utf8Lossy(benchmark::State& state) {
  std::string text = mixed_text();
  text[100] = '\xFF';
  for (auto _ : state) benchmark::DoNotOptimize(quorix_core::text::from_utf8_lossy(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8Lossy);

}  // namespace
