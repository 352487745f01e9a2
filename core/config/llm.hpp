#pragma once
// The `llm` section: how the refinement step of a dictation asks a language model.
#include <cstdint>
#include <string>

#include "core/config/sub_agent.hpp"
#include "core/serde/record.hpp"

namespace quorix_core::config {

inline std::string default_local_llm_model() { return "Qwen3.5-4B-Q4_K_M.gguf"; }

struct LlmSection {
  // Try the on-device model first when it is loaded.
  bool local_enabled = true;
  // The three connection keys are kept for the front-end; the dictation start replaces them
  // with the endpoint of the backend service configuration.
  std::string base_url;
  std::string api_key;  // secret: never logged
  std::string model;
  double temperature = 0.0;
  double top_p = 1.0;
  std::uint64_t timeout_ms = 8000;
  std::uint32_t max_output_tokens = 1024;
  // At most this many dictionary terms go into one prompt; 0 means every term.
  std::uint64_t dictionary_max_candidates = 0;
  // Empty or "minimal" turns the remote model's thinking off.
  std::string reasoning_effort = default_sub_agent_reasoning();
  std::string local_model = default_local_llm_model();
  std::uint32_t local_threads = 4;
  std::int32_t local_gpu_layers = -1;
  // Longest recognised text, in characters, that counts as short; 0 turns the guard off.
  std::uint64_t short_text_threshold = 4;
  bool operator==(const LlmSection&) const = default;
};
QUORIX_RECORD_DEFAULTS(LlmSection, local_enabled, base_url, api_key, model, temperature, top_p, timeout_ms,
                       max_output_tokens, dictionary_max_candidates, reasoning_effort, local_model,
                       local_threads, local_gpu_layers, short_text_threshold)

// The arguments of the front-end's language-model connection test; all three keys are
// required (an empty value is filled in from the backend configuration by the test itself).
struct TestLlmParams {
  std::string base_url;
  std::string api_key;  // secret: never logged
  std::string model;
  bool operator==(const TestLlmParams&) const = default;
};
QUORIX_RECORD(TestLlmParams, base_url, api_key, model)

}  // namespace quorix_core::config
