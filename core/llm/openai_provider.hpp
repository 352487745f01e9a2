#pragma once
// The chat-completions provider: one POST in the OpenAI chat-completions format to a service
// the caller names, answered whole (`correct`) or as a server-sent-event stream whose text
// pieces reach the caller as they are parsed (`correct_streaming`). Each caller builds its own
// provider; it is read-only once built and may serve several calls at the same time.
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/llm/provider.hpp"
#include "core/net/http_client.hpp"

namespace quorix_core::llm {

struct OpenAiCompatibleProvider {
  std::string base_url;  // trailing slashes are ignored
  std::string api_key;   // secret: never logged; may be empty
  std::string model;
  // Only its emptiness and the exact value "minimal" matter: both switch thinking off.
  std::string reasoning_effort;
  // Copies share one connection pool.
  net::HttpClient client;
  double temperature = 0.0;
  double top_p = 1.0;
  // Whole exchange, the reading of a stream included; 0 leaves only the client's connect and
  // idle limits.
  std::uint64_t timeout_ms = 8000;
  std::uint32_t max_tokens = 1024;

  // The trimmed reply, QuorixError::LlmFailed with the failing step, or LlmTimeout when no
  // answer arrived in time.
  boost::asio::awaitable<LlmResult> correct(const CorrectionRequest& request) const;

  // The same request answered as a stream. `on_delta` sees each non-empty piece of reply text
  // as soon as the event carrying it is complete, on the calling task, in order; it must not
  // block. The result is the whole reply, trimmed.
  template <typename OnDelta>
  requires std::invocable<OnDelta&, std::string_view> boost::asio::awaitable<LlmResult> correct_streaming(
      const CorrectionRequest& request, OnDelta on_delta)
  const {
    DeltaSink sink = [&on_delta](std::string_view delta) { on_delta(delta); };
    co_return co_await stream_completion(request, sink);
  }

  using DeltaSink = std::function<void(std::string_view)>;
  boost::asio::awaitable<LlmResult> stream_completion(const CorrectionRequest& request,
                                                      const DeltaSink& on_delta) const;
};

static_assert(LlmProvider<OpenAiCompatibleProvider>);

// `base_url` without its trailing slashes, followed by "/chat/completions".
std::string chat_completions_url(std::string_view base_url);

// False only for an empty `reasoning_effort` or exactly "minimal".
bool thinking_enabled(std::string_view reasoning_effort);

// The request body; a JSON object always writes its keys in ascending order.
nlohmann::json chat_completions_body(const OpenAiCompatibleProvider& provider,
                                     const CorrectionRequest& request, bool stream);

}  // namespace quorix_core::llm
