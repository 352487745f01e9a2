#include "core/llm/test_connection.hpp"

#include "core/llm/openai_provider.hpp"
#include "core/text/utf8.hpp"

namespace quorix_core::llm {

namespace {

std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, QuorixError>> test_llm_connection(std::string base_url,
                                                                                    std::string api_key,
                                                                                    std::string model) {
  OpenAiCompatibleProvider provider;
  provider.base_url = std::move(base_url);
  provider.api_key = std::move(api_key);
  provider.model = std::move(model);
  provider.reasoning_effort = "";
  provider.client = net::HttpClient();
  provider.temperature = 0.0;
  provider.top_p = 1.0;
  provider.timeout_ms = 8000;
  provider.max_tokens = 16;

  CorrectionRequest request;
  request.asr_text = "hi";
  request.system_prompt = "Reply with exactly: OK";
  request.user_prompt = "hi";

  auto reply = co_await provider.correct(request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::string(kTestSuccessPrefix) + std::string(text::take_code_points(*reply, 50));
}

LlmEndpoint resolve_test_endpoint(const config::TestLlmParams& params, const LlmEndpoint& stored) {
  LlmEndpoint out;
  out.base_url = params.base_url.empty() ? stored.base_url : params.base_url;
  out.model = params.model.empty() ? stored.model : params.model;
  const bool stored_address = params.base_url.empty() || without_trailing_slashes(params.base_url) ==
                                                             without_trailing_slashes(stored.base_url);
  if (!params.api_key.empty()) {
    out.api_key = params.api_key;
  } else if (stored_address) {
    out.api_key = stored.api_key;
  }
  return out;
}

}  // namespace quorix_core::llm
