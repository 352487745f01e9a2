#include "app/commands/history_correction.hpp"

#include <optional>

#include "app/commands/dispatcher.hpp"
#include "app/framework/state.hpp"
#include "core/engine/edit_tracker.hpp"
#include "core/history/correction.hpp"
#include "core/llm/openai_provider.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"

namespace quorix_app::commands {
namespace {

constexpr std::string_view kHistoryCorrectionLog = "quorix_app::commands::history";

struct Extraction {
  AppState* state;
  std::int64_t id;
  std::string refined_text;
  std::string corrected_text;
  quorix_core::llm::LlmEndpoint endpoint;
  quorix_core::net::HttpClient client;
};

boost::asio::awaitable<void> extract_terms(Extraction job) {
  namespace llm = quorix_core::llm;
  auto [system, user] =
      quorix_core::edit_tracker::build_edit_analysis_prompt(job.refined_text, job.corrected_text, "");
  llm::OpenAiCompatibleProvider provider{job.endpoint.base_url,
                                         job.endpoint.api_key,
                                         job.endpoint.model,
                                         "minimal",
                                         job.client,
                                         0.0,
                                         1.0,
                                         5000,
                                         256};
  llm::CorrectionRequest request{"", {}, std::move(system), std::move(user)};
  auto reply = co_await provider.correct(request);
  if (!reply) {
    quorix_core::runtime::log::warn(kHistoryCorrectionLog, "[History/LLM] extraction failed: {}",
                                    reply.error().message());
    co_return;
  }
  auto terms = quorix_core::edit_tracker::parse_llm_extraction(*reply);
  if (terms.empty()) co_return;
  auto lock = lock_or_recover(job.state->engine_mutex);
  if (job.state->engine)
    quorix_core::history::record_extracted_terms(job.state->engine->history_db(), job.id, terms);
}

}  // namespace

Outcome correct_history(AppState& state, std::int64_t id, std::string corrected_text) {
  std::optional<Extraction> job;
  {
    auto lock = lock_or_recover(state.engine_mutex);
    if (!state.engine) return std::unexpected(std::string("history store is not open"));
    auto before =
        quorix_core::history::apply_manual_correction(state.engine->history_db(), id, corrected_text);
    if (!before) return std::unexpected(before.error());
    auto endpoint = state.resolved_llm_params ? state.resolved_llm_params() : quorix_core::llm::LlmEndpoint{};
    if (!endpoint.base_url.empty() && !endpoint.api_key.empty())
      job.emplace(Extraction{&state, id, before->refined_text, std::move(corrected_text), std::move(endpoint),
                             state.http});
  }
  if (job)
    quorix_core::runtime::app_runtime().spawn(extract_terms(std::move(*job)), "history-term-extraction");
  return json_answer();
}

}  // namespace quorix_app::commands
