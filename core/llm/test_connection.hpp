#pragma once
// The check behind the settings page's "test connection": one tiny chat-completions request
// to an endpoint, answered with the start of the model's reply or the provider's error.
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/config/llm.hpp"
#include "core/errors/errors.hpp"

namespace quorix_core::llm {

// A language-model endpoint: where to send, with which credential, to which model.
struct LlmEndpoint {
  std::string base_url;
  std::string api_key;  // secret: never logged
  std::string model;
  bool operator==(const LlmEndpoint&) const = default;
};

inline constexpr std::string_view kTestSuccessPrefix = "LLM connection successful. Response: ";

// "LLM connection successful. Response: " and the first 50 characters of the reply, or the
// provider's error unchanged. Uses a client of its own with an 8000 ms limit; no retry.
boost::asio::awaitable<std::expected<std::string, QuorixError>> test_llm_connection(std::string base_url,
                                                                                    std::string api_key,
                                                                                    std::string model);

// What a test of `params` sends to: each empty field comes from `stored` (the backend's own
// endpoint). The stored credential is lent only to the stored address (an empty `base_url`,
// or the same one up to trailing slashes), so that a test of another host never carries it.
LlmEndpoint resolve_test_endpoint(const config::TestLlmParams& params, const LlmEndpoint& stored);

}  // namespace quorix_core::llm
