// The dictation start: everything a worker needs, gathered under the engine lock.
#include <utility>

#include "core/asr/sherpa_local/model_files.hpp"
#include "core/engine/engine.hpp"
#include "core/history/dictionary.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serde/debug.hpp"
#include "core/text/bytes.hpp"
#include "core/text/unicode.hpp"

namespace quorix_core::engine {
namespace {

namespace log = runtime::log;
using session::AudioFrame;
using session::SessionEvent;
using session::SessionMode;

constexpr std::int64_t kIneffectiveMinHarmed = 5;
constexpr std::uint64_t kRecentEditsLimit = 10;
constexpr std::uint64_t kRecentEditsFloor = 3;

void strip_trailing_slashes(std::string_view& s) {
  while (s.ends_with('/')) s.remove_suffix(1);
}

// Holds its own copy of the worker function, so the task never refers back to the engine.
boost::asio::awaitable<void> run_worker(session::SessionWorker worker, session::SessionInputs inputs) {
  co_await worker(std::move(inputs));
}

}  // namespace

std::string relay_correction_url(std::string_view base_url) {
  std::string_view s = text::trim(base_url);
  strip_trailing_slashes(s);
  constexpr std::string_view kChat = "/chat/completions";
  while (s.ends_with(kChat)) s.remove_suffix(kChat.size());
  strip_trailing_slashes(s);
  if (s.ends_with("/v1/llm/correction")) return std::string(s);
  if (s.ends_with("/v1/llm")) return std::string(s) + "/correction";
  return std::string(s) + "/v1/llm/correction";
}

std::expected<session::SessionHandle, QuorixError> QuorixEngine::begin_session(
    session::SessionParams params) {
  // A configuration that cannot be read now still leaves the last good one in force.
  (void)reload_config();

  auto [audio_tx, audio_rx] = runtime::mpsc::channel<AudioFrame>(session::kAudioQueueCapacity);
  auto [event_tx, event_rx] = runtime::mpsc::channel<SessionEvent>(session::kEventQueueCapacity);

  const config::RemoteProviderConfig* remote_asr =
      remote_config_ && remote_config_->asr ? &*remote_config_->asr : nullptr;
  const config::RemoteProviderConfig* remote_llm =
      remote_config_ && remote_config_->llm ? &*remote_config_->llm : nullptr;
  const std::string token =
      remote_config_ && remote_config_->pemu_token ? remote_config_->pemu_token->token : std::string();
  const bool has_endpoint = remote_asr && !text::trim(remote_asr->base_url).empty();
  const bool local_model_ready = asr::sherpa_local::model_exists(asr::sherpa_local::resolve_model_dir());

  auto route = asr::resolve_dictation_route(has_endpoint, !token.empty());
  // A configured relay always serves the dictation. Without one, a recogniser model the user
  // placed on this machine serves it instead of the relay's configuration error.
  if (!route && local_model_ready) route = asr::DictationAsrRoute::SherpaLocal;
  if (!route) return std::unexpected(std::move(route.error()));

  log::info(
      kLogTarget,
      "[asr-resolve] route={} local_model_ready={} remote_config={} remote_asr={} remote_asr_base_url={} "
      "pemu_token_len={}",
      asr::route_name(*route), local_model_ready, remote_config_ ? "Some" : "None",
      remote_asr ? "Some" : "None",
      remote_asr ? "Some(" + serde::debug_str(remote_asr->base_url) + ")" : std::string("None"),
      token.size());

  asr::AsrConfig asr_config;
  asr_config.endpoint = remote_asr ? remote_asr->base_url : std::string();
  asr_config.auth_token = token;
  asr_config.language = config_.asr_language_code();
  asr_config.timeout_ms = 10000;
  asr_config.sample_rate = 16000;

  // The values in config.yaml never reach the worker: dictation refines only through the
  // endpoint the backend hands out, by way of the relay whenever there is a token.
  config::LlmSection llm = config_.llm;
  if (!remote_llm) {
    llm.base_url.clear();
    llm.api_key.clear();
    llm.model.clear();
  } else if (!token.empty()) {
    llm.base_url = relay_correction_url(remote_llm->base_url);
    llm.api_key = token;
    llm.model = remote_llm->model;
  } else {
    llm.base_url = remote_llm->base_url;
    llm.api_key = remote_llm->api_key;
    llm.model = remote_llm->model;
  }
  log::info(kLogTarget,
            "[llm-resolve] remote_llm={} pemu_token_len={} resolved_base_url={} api_key_len={} model={}",
            remote_llm ? "Some" : "None", token.size(), serde::debug_str(llm.base_url), llm.api_key.size(),
            serde::debug_str(llm.model));

  std::vector<std::string> candidates = dictionary_;
  if (auto ineffective = history_db_->get_ineffective_words(kIneffectiveMinHarmed))
    history::remove_ineffective_terms(candidates, *ineffective);

  std::vector<history::UserEditPair> recent_edits;
  if (config_.context.enabled && config_.context.history_context) {
    if (auto pairs = history_db_->query_recent_user_edits(kRecentEditsLimit, kRecentEditsFloor))
      recent_edits = std::move(*pairs);
    else
      log::warn(kLogTarget, "failed to query user edit pairs: {}", pairs.error().message());
  }

  auto [mode_tx, mode_rx] = runtime::watch::channel<SessionMode>(params.mode);

  session::SessionInputs inputs{
      .event_tx = std::move(event_tx),
      .audio_rx = std::move(audio_rx),
      .mode_rx = std::move(mode_rx),
      .initial_mode = std::move(params.mode),
      .context = std::move(params.context),
      .route = *route,
      .asr_config = std::move(asr_config),
      .llm = std::move(llm),
      .dictionary_candidates = std::move(candidates),
      .dictionary_max_candidates = config_.llm.dictionary_max_candidates,
      .system_prompt = system_prompt_,
      .user_prompt = user_prompt_,
      .translation_prompt = translation_prompt_,
      .translation_target = config_.modes.translation_target_language,
      .context_enabled = config_.context.enabled,
      .recent_edits = std::move(recent_edits),
      .http_client = http_client_,
      .model_manager = model_manager_,
      .normalization = config_.text_normalization,
      .recognizer = {},  // the route's own
  };
  runtime_->spawn(run_worker(worker_, std::move(inputs)), "dictation worker");

  return session::SessionHandle(std::move(event_rx), std::move(audio_tx), std::move(mode_tx));
}

}  // namespace quorix_core::engine
