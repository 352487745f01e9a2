#include "core/llm/local_provider.hpp"

#include <exception>
#include <functional>

#include <fmt/format.h>

#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"
#include "core/text/unicode.hpp"

namespace quorix_core::llm {

namespace oneshot = runtime::oneshot;

std::string clean_local_reply(std::string_view text) {
  constexpr std::string_view kEnd = "<|im_end|>";
  std::string_view t = text::trim(text);
  while (t.ends_with(kEnd)) t.remove_suffix(kEnd.size());
  return std::string(text::trim(t));
}

boost::asio::awaitable<LlmResult> LocalLlmProvider::correct(const CorrectionRequest& request) const {
  if (!engine) co_return std::unexpected(QuorixError::llm_failed("no on-device model loaded"));
  // The job owns copies of everything it reads, so it may outlive this call when the caller
  // stops waiting.
  auto [tx, rx] = oneshot::channel<LlmResult>();
  auto sender = std::make_shared<oneshot::Sender<LlmResult>>(std::move(tx));
  runtime::blocking_pool().spawn(
      [engine = engine, prefix = chatml_prefix(request.system_prompt),
       suffix = chatml_suffix(request.user_prompt), temperature = temperature, max_tokens = max_tokens,
       n_threads = n_threads, sender]() mutable {
        LlmResult result;
        try {
          result = engine->generate(prefix, suffix, temperature, max_tokens, n_threads, kLocalContextLength);
        } catch (const std::exception& e) {
          result = std::unexpected(QuorixError::llm_failed(fmt::format("spawn_blocking: {}", e.what())));
        } catch (...) {
          result = std::unexpected(QuorixError::llm_failed("spawn_blocking: unknown failure"));
        }
        // The model manager counts engine shares to see running generations; this one has
        // ended once its result is out.
        engine.reset();
        sender->send(std::move(result));
      },
      "local-llm-generate");

  std::optional<LlmResult> done = co_await rx.recv();
  if (!done)
    co_return std::unexpected(
        QuorixError::llm_failed("spawn_blocking: generation task ended without a result"));
  if (!*done) co_return std::move(*done);
  co_return clean_local_reply(**done);
}

}  // namespace quorix_core::llm
