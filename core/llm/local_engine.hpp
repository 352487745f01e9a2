#pragma once
// The loaded on-device model with its cached inference context. `generate` turns a ChatML
// prompt (a rarely changing prefix and a per-call suffix) into text, one generation at a time
// per engine. It blocks for seconds: call it from a blocking thread, never an async worker.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/llm/local_backend.hpp"
#include "core/llm/provider.hpp"

namespace quorix_core::llm {

// The two halves of the prompt: the prefix holds only the system prompt so its tokens can be
// kept between calls; the suffix changes with every call and closes with an empty reasoning
// block so the model answers directly.
std::string chatml_prefix(std::string_view system_prompt);
std::string chatml_suffix(std::string_view user_prompt);

// Context length the provider always asks for.
inline constexpr std::uint32_t kLocalContextLength = 4096;
// Seed of the sampling chain, fixed so a prompt gives the same answer on every run.
inline constexpr std::uint32_t kSamplerSeed = 1234;
// At or below this temperature sampling is greedy.
inline constexpr float kGreedyTemperature = 0.01f;

class LocalLlmEngine {
 public:
  // A freshly loaded model: empty cache, not shutting down.
  explicit LocalLlmEngine(std::shared_ptr<LocalModel> model);
  ~LocalLlmEngine();
  LocalLlmEngine(const LocalLlmEngine&) = delete;
  LocalLlmEngine& operator=(const LocalLlmEngine&) = delete;

  // Errors are QuorixError::LlmFailed with the failing step as prefix ("context creation: ",
  // "tokenization: ", "prompt too long: ", "batch add: ", "decode prompt: ", "decode: ",
  // "token to piece: ", "cancelled: shutting down").
  LlmResult generate(std::string_view prefix, std::string_view suffix, float temperature,
                     std::uint32_t max_tokens, std::uint32_t n_threads, std::uint32_t n_ctx);

  // Makes running and later generations stop before their next token. Set once, by unload.
  void begin_shutdown() { shutting_down_.store(true, std::memory_order_relaxed); }
  bool shutting_down() const { return shutting_down_.load(std::memory_order_relaxed); }

 private:
  struct CtxCache;

  std::shared_ptr<LocalModel> model_;
  std::mutex cache_mutex_;
  // Declared after the model so the context is released before it.
  std::unique_ptr<CtxCache> cache_;
  std::atomic<bool> shutting_down_{false};
};

}  // namespace quorix_core::llm
