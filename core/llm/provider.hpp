#pragma once
// The one request shape every language-model provider takes, and the compile-time contract a
// provider meets. Callers name a concrete provider or are templates over one; there is no
// table of providers chosen at run time.
#include <concepts>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/errors/errors.hpp"

namespace quorix_core::llm {

// Built by the caller for one call and only borrowed by the provider. Sampling settings and
// limits belong to the provider, not to the request.
struct CorrectionRequest {
  std::string asr_text;                       // the text being refined; empty when there is none
  std::vector<std::string> dictionary_terms;  // terms that went into the prompt
  std::string system_prompt;                  // sent to the model as is
  std::string user_prompt;                    // sent to the model as is
};

using LlmResult = std::expected<std::string, QuorixError>;

template <typename P>
concept LlmProvider = requires(const P& provider, const CorrectionRequest& request) {
  { provider.correct(request) } -> std::same_as<boost::asio::awaitable<LlmResult>>;
};

}  // namespace quorix_core::llm
