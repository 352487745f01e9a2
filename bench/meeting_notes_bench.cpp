#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/meeting/ask_ai.hpp"
#include "core/meeting/summarizer.hpp"

namespace {

namespace m = quorix_core::meeting;

// A two-hour-plus transcript: 10,000 segments of a sentence each.
std::vector<m::Segment> many_segments() {
  std::vector<m::Segment> segs;
  for (int i = 0; i < 10'000; ++i) {
    m::Segment s;
    s.idx = i;
    s.start_ms = static_cast<std::int64_t>(i) * 1'500;
    if (i % 3 == 0) s.speaker_label = "主持人";
    s.speaker_id = std::to_string(i % 4);
    s.text = "我们下周把报价和交付时间都确认一下，再同步给客户。";
    segs.push_back(std::move(s));
  }
  return segs;
}

void BM_RenderTranscript10kSegments(benchmark::State& state) {
  const auto segs = many_segments();
  for (auto _ : state) benchmark::DoNotOptimize(m::render_transcript(segs));
}
BENCHMARK(BM_RenderTranscript10kSegments)->Unit(benchmark::kMillisecond);

void BM_AskAiCut200kCharacters(benchmark::State& state) {
  std::string transcript;
  for (int i = 0; i < 200'000; ++i) transcript += (i % 50 == 49) ? "\n" : "字";
  for (auto _ : state) benchmark::DoNotOptimize(m::ask_ai::cut_transcript(transcript));
}
BENCHMARK(BM_AskAiCut200kCharacters)->Unit(benchmark::kMillisecond);

// About 1 MB of notes in a fenced answer, cut out and decoded.
void BM_ExtractAndDecode1MbAnswer(benchmark::State& state) {
  std::string answer = "```json\n{\"tldr\":\"本次会议确认了报价\",\"action_items\":[";
  int i = 0;
  while (answer.size() < 1'000'000) {
    if (i > 0) answer += ",";
    answer +=
        "{\"text\":\"跟进第" + std::to_string(i) +
        "项：整理需求并发给客户确认\",\"assignee\":\"小李\",\"due_date\":\"2026-01-05\",\"source_ts_ms\":" +
        std::to_string(i * 1000) + "}";
    ++i;
  }
  answer += "],\"decisions\":[],\"chapters\":[]}\n```";
  for (auto _ : state) {
    auto decoded = m::summarizer::summary_from_answer(answer, "m1");
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_ExtractAndDecode1MbAnswer)->Unit(benchmark::kMillisecond);

}  // namespace
