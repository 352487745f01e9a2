#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/serde/serde.hpp"

namespace {

// A configuration-shaped record: sections of defaults, lists, an optional and a
// list of nested records, about 2 KB when written.
struct Feedback {
  bool start_sound = true;
  bool stop_sound = true;
  bool error_sound = true;
  bool mute_when_dictating = false;
  bool show_interim_text = true;
};
QUORIX_RECORD_DEFAULTS(Feedback, start_sound, stop_sound, error_sound, mute_when_dictating, show_interim_text)

struct Llm {
  bool local_enabled = false;
  std::string base_url = "https://api.example.invalid/v1";
  std::string api_key;
  std::string model = "model-small";
  float temperature = 0.2f;
  float top_p = 0.9f;
  std::uint64_t timeout_ms = 8000;
  std::uint32_t max_output_tokens = 1024;
  std::uint32_t dictionary_max_candidates = 50;
  std::string reasoning_effort = "minimal";
  std::optional<std::string> local_model;
  std::uint32_t local_threads = 4;
  std::int32_t local_gpu_layers = -1;
  std::uint32_t short_text_threshold = 8;
};
QUORIX_RECORD_DEFAULTS(Llm, local_enabled, base_url, api_key, model, temperature, top_p, timeout_ms,
                       max_output_tokens, dictionary_max_candidates, reasoning_effort, local_model,
                       local_threads, local_gpu_layers, short_text_threshold)

struct Rule {
  std::string pattern;
  std::string replacement;
};
QUORIX_RECORD(Rule, pattern, replacement)

struct Normalization {
  bool enabled = true;
  std::vector<Rule> rules;
};
QUORIX_RECORD_DEFAULTS(Normalization, enabled, rules)

struct Hotkeys {
  std::vector<std::string> dictate_keys{"RightOption"};
  std::vector<std::string> translate_keys{"RightOption", "RightShift"};
  std::vector<std::string> assistant_keys{"RightCommand", "RightOption"};
};
QUORIX_RECORD_DEFAULTS(Hotkeys, dictate_keys, translate_keys, assistant_keys)

struct Config {
  std::string primary_language = "简体中文";
  Feedback feedback;
  Hotkeys hotkey;
  Llm llm;
  Normalization text_normalization;
  std::optional<std::string> selected_mic;
  std::vector<std::string> language_variants;
  bool onboarding_completed = false;
};
QUORIX_RECORD_DEFAULTS(Config, primary_language, feedback, hotkey, llm, text_normalization, selected_mic,
                       language_variants, onboarding_completed)

Config sample() {
  Config c;
  c.llm.api_key = "sk-0123456789abcdef0123456789abcdef";
  c.selected_mic = "Built-in Microphone";
  c.language_variants = {"en-US", "zh-CN", "ja-JP"};
  c.onboarding_completed = true;
  for (int i = 0; i < 16; ++i)
    c.text_normalization.rules.push_back(
        {"pattern number " + std::to_string(i), "replacement text " + std::to_string(i)});
  return c;
}

void BM_DecodeConfigJson(benchmark::State& state) {
  const std::string text = quorix_core::serde::to_json(sample(), 2);
  for (auto _ : state) {
    auto r = quorix_core::serde::from_json<Config>(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeConfigJson);

void BM_DecodeConfigYaml(benchmark::State& state) {
  const std::string text = *quorix_core::serde::to_yaml(sample());
  for (auto _ : state) {
    auto r = quorix_core::serde::from_yaml<Config>(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeConfigYaml);

void BM_EncodeConfigYaml(benchmark::State& state) {
  const Config c = sample();
  for (auto _ : state) {
    auto r = quorix_core::serde::to_yaml(c);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EncodeConfigYaml);

}  // namespace
