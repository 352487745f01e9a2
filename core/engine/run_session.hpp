#pragma once
// The dictation worker: the detached task a dictation start spawns on the engine's runtime.
// It owns copies of everything it reads, shares only the HTTP client and the model manager,
// and is the one sender of the dictation's events.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/asr/provider.hpp"
#include "core/asr/route.hpp"
#include "core/config/llm.hpp"
#include "core/context/context.hpp"
#include "core/history/record.hpp"
#include "core/engine/session.hpp"
#include "core/text/normalization.hpp"

namespace quorix_core::net {
class HttpClient;
}
namespace quorix_core::llm {
class ModelManager;
}

namespace quorix_core::session {

class DictationRecognizer;

struct SessionInputs {
  runtime::mpsc::Sender<SessionEvent> event_tx;
  runtime::mpsc::Receiver<AudioFrame> audio_rx;
  runtime::watch::Receiver<SessionMode> mode_rx;
  SessionMode initial_mode;
  std::optional<context::AppContext> context;
  asr::DictationAsrRoute route = asr::DictationAsrRoute::Member;
  asr::AsrConfig asr_config;
  // The `llm` section with base_url, api_key and model replaced by the resolved endpoint.
  // Secrets inside: log lengths only.
  config::LlmSection llm;
  // The dictionary without its ineffective words, in the dictionary's order.
  std::vector<std::string> dictionary_candidates;
  std::uint64_t dictionary_max_candidates = 0;
  std::string system_prompt;
  std::string user_prompt;
  std::string translation_prompt;
  std::string translation_target;
  bool context_enabled = true;
  std::vector<history::UserEditPair> recent_edits;
  std::shared_ptr<net::HttpClient> http_client;
  std::shared_ptr<llm::ModelManager> model_manager;
  text_normalization::TextNormalizationSection normalization;
  // Builds the recogniser instead of the route's own; empty for the route's (tests, benchmarks).
  std::function<std::unique_ptr<DictationRecognizer>()> recognizer;
};

// The worker a dictation runs. Tests put their own in its place.
using SessionWorker = std::function<boost::asio::awaitable<void>(SessionInputs)>;

// The dictation worker of this system: from the first audio frame to the corrected text, all of
// it reported as events. Ends by itself once the audio queue has closed and the last event is
// sent; nothing awaits or aborts it.
boost::asio::awaitable<void> run_session(SessionInputs inputs);

// Whether the text holds at least one letter or digit; anything else completes silently.
bool is_meaningful_text(std::string_view text);

}  // namespace quorix_core::session
