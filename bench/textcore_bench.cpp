// The text work of one dictation before the model is asked (dictionary choice, corrections
// block, context rendering, the user message) and the analysis of one edit afterwards.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/context/render.hpp"
#include "core/context/scene.hpp"
#include "core/edit/edit_analysis.hpp"
#include "core/prompts/prompts.hpp"
#include "core/prompts/render.hpp"
#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"

namespace {

using namespace quorix_core;

// Dictionary terms as users collect them: product names, abbreviations and Chinese terms.
std::vector<std::string> dictionary(std::size_t n) {
  static const char* const kCjk[] = {"虚拟", "模型", "接口", "部署", "向量",
                                     "检索", "服务", "集群", "缓存", "队列"};
  std::mt19937 rng(7);
  std::vector<std::string> words;
  for (std::size_t i = 0; i < n; ++i) {
    std::string w;
    if (i % 2 == 0) {
      const std::size_t len = 4 + rng() % 9;
      for (std::size_t j = 0; j < len; ++j) w += static_cast<char>((j == 0 ? 'A' : 'a') + rng() % 26);
    } else {
      for (std::size_t j = 0; j < 2 + rng() % 2; ++j) w += kCjk[rng() % 10];
    }
    words.push_back(std::move(w) + std::to_string(i % 97));
  }
  return words;
}

context::AppContext sample_context() {
  context::AppContext c;
  c.active_app = {"Slack",      "com.acme.slack", "general — Acme", context::AppType::NativeApp,
                  std::nullopt, std::nullopt};
  c.text_insertion_point = context::TextInsertionPoint{};
  auto& p = *c.text_insertion_point;
  p.input_area_type = context::InputAreaType::TextArea;
  for (int i = 0; i < 40; ++i) p.cursor_state.text_before_cursor += "昨天的部署 went fine, ";
  p.cursor_state.text_after_cursor = "谢谢";
  p.surrounding_context = context::SurroundingContext{"Alice: 集群还好吗？", ""};
  return c;
}

void BM_PromptRendering(benchmark::State& state) {
  const auto words = dictionary(5000);
  const std::string asr =
      "我们把 Kubernetes 集群的缓存服务部署到新的向量检索接口上，然后跟 Alice 确认一下队列的状态";
  std::vector<history::UserEditPair> edits;
  for (int i = 0; i < 20; ++i)
    edits.push_back(
        {"拍森脚本第" + std::to_string(i) + "版", "Python 脚本第" + std::to_string(i) + "版", 1.0});
  const auto ctx = sample_context();
  const std::string templ(text::trim(prompts::prompts().user_prompt));
  const auto limit = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    const auto candidates = prompts::filter_dictionary_candidates(words, asr, limit);
    const auto scene = context::infer_scene(ctx);
    std::string user =
        prompts::render_user_prompt(templ, asr, candidates,
                                    {.context = context::render_context(ctx),
                                     .user_edit_history = prompts::render_user_edit_history(edits)});
    benchmark::DoNotOptimize(scene);
    benchmark::DoNotOptimize(user);
  }
}
// 100 candidates: the scoring path; 0: every term goes into the prompt.
BENCHMARK(BM_PromptRendering)->Arg(100)->Arg(0)->Unit(benchmark::kMicrosecond);

// A 2,000-character field: range(0) edits (a word replaced each time) or, for -1, the whole
// text retyped (the slowest case for the diff).
void BM_EditAnalysis(benchmark::State& state) {
  std::string inserted;
  while (inserted.size() < 4000) inserted += "今天下午三点和团队开会 meeting about the release plan, ";
  inserted = std::string(text::take_code_points(inserted, 2000));
  std::string current = inserted;
  if (state.range(0) < 0) {
    current.clear();
    while (current.size() < inserted.size()) current += "completely different words typed over it ";
  } else {
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      const auto at = current.find("release", static_cast<std::size_t>(i) * 300);
      if (at != std::string::npos) current.replace(at, 7, "launch");
    }
  }
  const edit_tracker::EditTracker tracker{inserted, "Notes: "};
  const std::string field = "Notes: " + current;
  for (auto _ : state) benchmark::DoNotOptimize(tracker.check_edit(field, "focus_lost"));
}
BENCHMARK(BM_EditAnalysis)->Arg(5)->Arg(-1)->Unit(benchmark::kMicrosecond);

}  // namespace
