#pragma once
// The on-device language-model provider: a share of the loaded engine plus the sampling
// settings of one caller. `correct` runs the generation on the blocking pool and may be
// abandoned (a caller's time limit): the generation then runs to its end in the background
// and its result is dropped.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/llm/local_engine.hpp"
#include "core/llm/provider.hpp"

namespace quorix_core::llm {

struct LocalLlmProvider {
  std::shared_ptr<LocalLlmEngine> engine;
  float temperature = 0.0f;
  std::uint32_t max_tokens = 0;
  std::uint32_t n_threads = 1;

  // The generated text, cleaned as below, or QuorixError::LlmFailed. No time limit of its own.
  boost::asio::awaitable<LlmResult> correct(const CorrectionRequest& request) const;
};

static_assert(LlmProvider<LocalLlmProvider>);

// White space trimmed, every trailing "<|im_end|>" a model wrote as text removed, trimmed again.
std::string clean_local_reply(std::string_view text);

}  // namespace quorix_core::llm
