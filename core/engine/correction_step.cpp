// g++ 12 reports Asio's own frame allocator as a mismatched new/delete once a coroutine frame
// holds a large record; Asio allocates and frees the frames with the matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/engine/correction_step.hpp"

#include <chrono>
#include <utility>

#include "core/context/render.hpp"
#include "core/context/scene.hpp"
#include "core/llm/local_provider.hpp"
#include "core/llm/model_manager.hpp"
#include "core/llm/openai_provider.hpp"
#include "core/prompts/render.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/timer.hpp"
#include "core/text/log_text.hpp"
#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"

namespace quorix_core::session {
namespace {

namespace log = runtime::log;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCorrectionStepLog = "quorix_core::session";
constexpr std::uint64_t kRemoteCapWithLocalMs = 3500;
constexpr std::uint64_t kDefaultLimitMs = 8000;

constexpr std::string_view kOnDeviceAsrNote =
    "\n\nNote: The ASR output already includes punctuation and inverse text normalization. Focus on: (1) "
    "homophone/near-homophone correction, (2) technical terminology, (3) context coherence.";
constexpr std::string_view kShortInputNote =
    "\n\nIMPORTANT: The input is very short. Output MUST be similar in length to the input. Do not add, "
    "expand, or infer any content beyond what is explicitly present.";
constexpr std::string_view kEmptyAnswerNote = "LLM returned empty output; used raw ASR text";

bool local_ready(const SessionInputs& in) { return in.model_manager && in.model_manager->is_ready(); }

std::optional<llm::LocalLlmProvider> local_provider(const SessionInputs& in) {
  if (!in.model_manager) return std::nullopt;
  return in.model_manager->get_provider(static_cast<float>(in.llm.temperature), in.llm.max_output_tokens,
                                        in.llm.local_threads);
}

llm::OpenAiCompatibleProvider remote_provider(const SessionInputs& in, std::uint64_t timeout_ms) {
  llm::OpenAiCompatibleProvider p{
      .base_url = in.llm.base_url,
      .api_key = in.llm.api_key,
      .model = in.llm.model,
      .reasoning_effort = in.llm.reasoning_effort,
      .client = in.http_client ? *in.http_client : net::HttpClient(),
      .temperature = in.llm.temperature,
      .top_p = in.llm.top_p,
      .timeout_ms = timeout_ms,
      .max_tokens = in.llm.max_output_tokens,
  };
  return p;
}

// The local generation within the configured time limit.
awaitable<llm::LlmResult> local_within_limit(const std::string& id, const SessionInputs& in,
                                             const llm::LocalLlmProvider& provider,
                                             const llm::CorrectionRequest& request) {
  const std::uint64_t limit_ms = in.llm.timeout_ms > 0 ? in.llm.timeout_ms : kDefaultLimitMs;
  const auto start = Clock::now();
  auto call = provider.correct(request);
  auto timed = runtime::with_timeout(std::move(call), std::chrono::milliseconds(limit_ms));
  auto result = co_await std::move(timed);
  if (!result) {
    log::warn(kCorrectionStepLog, "[{}] local LLM hit timeout_ms={} after {}ms", id, limit_ms,
              ms_since(start));
    co_return std::unexpected(QuorixError::llm_timeout());
  }
  co_return std::move(*result);
}

awaitable<llm::LlmResult> remote_streaming(SessionInputs& in, const llm::OpenAiCompatibleProvider& provider,
                                           const llm::CorrectionRequest& request) {
  auto* events = &in.event_tx;
  auto on_piece = [events](std::string_view piece) {
    (void)events->try_send(InterimCorrected{std::string(piece)});
  };
  auto call = provider.correct_streaming(request, on_piece);
  co_return co_await std::move(call);
}

// The model's answer when it holds anything but white space; otherwise the fallback text.
CorrectionOutcome pick(llm::LlmResult answer, const std::string& normalized) {
  if (!text::is_blank(*answer)) return {std::move(*answer), std::nullopt};
  return {normalized, std::string(kEmptyAnswerNote)};
}

}  // namespace

// A long service answer never fills a log line or the history.
std::string shown_error(const QuorixError& e) { return text::cut_for_log(e.message(), kErrorTextMaxBytes); }

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool is_short_input(std::uint64_t in_chars, std::uint64_t threshold) {
  return threshold > 0 && in_chars <= threshold;
}

awaitable<CorrectionOutcome> run_correction(const std::string& id, SessionInputs& in,
                                            const std::string& normalized,
                                            std::vector<std::string>& dictionary_used) {
  const std::uint64_t in_chars = text::count_code_points(normalized);
  const bool is_short = is_short_input(in_chars, in.llm.short_text_threshold);
  const bool with_context = in.context_enabled && in.context.has_value();

  std::optional<std::string> context_text;
  if (with_context && !is_short) context_text = context::render_context(*in.context);
  std::optional<std::string> edit_history;
  if (!is_short && !in.recent_edits.empty())
    edit_history = prompts::render_user_edit_history(in.recent_edits);

  const bool is_local_ready = local_ready(in);
  const bool remote_configured = !in.llm.base_url.empty() && !in.llm.api_key.empty();

  CorrectionOutcome outcome;
  bool primary_local = false;
  std::string system_text;
  if (is_local_ready && in.llm.local_enabled) {
    primary_local = true;
    log::info(kCorrectionStepLog, "[{}] correction: primary=LOCAL", id);
    system_text = prompts::default_system_prompt_local();
  } else if (remote_configured) {
    log::info(kCorrectionStepLog, "[{}] correction: primary=REMOTE base_url={}", id, in.llm.base_url);
    system_text = in.system_prompt;
  } else {
    log::info(kCorrectionStepLog,
              "[{}] correction: no LLM available (local_ready={} remote_configured={}), using raw ASR text",
              id, is_local_ready, remote_configured);
    outcome.text = normalized;
    goto finish;
  }

  {
    if (in.route == asr::DictationAsrRoute::SherpaLocal) system_text += kOnDeviceAsrNote;
    if (with_context) system_text += context::scene_prompt_supplement(context::infer_scene(*in.context));

    const SessionMode mode = in.mode_rx.borrow();
    const auto candidates = prompts::filter_dictionary_candidates(in.dictionary_candidates, normalized,
                                                                  in.dictionary_max_candidates);
    std::string user_text;
    if (mode.kind == SessionMode::Kind::Translation) {
      const std::string target = mode.target_language.empty() ? in.translation_target : mode.target_language;
      user_text = prompts::render_translation_prompt(in.translation_prompt, normalized, target, candidates);
      system_text = prompts::default_translation_system_prompt();
      constexpr std::string_view kPlaceholder = "{{target_language}}";
      for (auto at = system_text.find(kPlaceholder); at != std::string::npos;
           at = system_text.find(kPlaceholder, at + target.size()))
        system_text.replace(at, kPlaceholder.size(), target);
    } else {
      prompts::UserPromptExtras extras{.context = context_text, .user_edit_history = edit_history};
      user_text = prompts::render_user_prompt(in.user_prompt, normalized, candidates, extras);
    }
    if (is_short) user_text += kShortInputNote;
    const bool translating = mode.kind == SessionMode::Kind::Translation;
    if (prompts::places_dictionary(translating ? in.translation_prompt : in.user_prompt))
      dictionary_used = candidates;

    const llm::CorrectionRequest request{
        .asr_text = normalized,
        .dictionary_terms = in.dictionary_candidates,
        .system_prompt = std::move(system_text),
        .user_prompt = std::move(user_text),
    };

    if (primary_local) {
      log::info(kCorrectionStepLog,
                "[{}] local LLM start: timeout_ms={} max_tokens={} threads={} temp={} asr_chars={}", id,
                in.llm.timeout_ms, in.llm.max_output_tokens, in.llm.local_threads, in.llm.temperature,
                in_chars);
      const auto start = Clock::now();
      llm::LlmResult local = std::unexpected(QuorixError::llm_failed("local LLM provider unavailable"));
      if (auto provider = local_provider(in)) {
        auto call = local_within_limit(id, in, *provider, request);
        local = co_await std::move(call);
      } else {
        log::warn(kCorrectionStepLog, "[{}] local LLM get_provider returned None (model_manager.is_ready={})",
                  id, local_ready(in));
      }
      if (local) {
        log::info(kCorrectionStepLog, "[{}] local LLM ok in {}ms out_chars={}", id, ms_since(start),
                  text::count_code_points(*local));
        outcome = pick(std::move(local), normalized);
      } else if (remote_configured) {
        log::warn(kCorrectionStepLog, "[{}] local LLM failed after {}ms ({}), falling back to remote LLM", id,
                  ms_since(start), shown_error(local.error()));
        const auto remote_start = Clock::now();
        const auto provider = remote_provider(in, in.llm.timeout_ms);
        auto call = remote_streaming(in, provider, request);
        auto remote = co_await std::move(call);
        if (remote) {
          log::info(kCorrectionStepLog, "[{}] remote LLM fallback ok in {}ms out_chars={}", id,
                    ms_since(remote_start), text::count_code_points(*remote));
          outcome = pick(std::move(remote), normalized);
        } else {
          log::warn(kCorrectionStepLog,
                    "[{}] remote LLM fallback also failed after {}ms ({}), using raw ASR text", id,
                    ms_since(remote_start), shown_error(remote.error()));
          outcome = {normalized, fmt::format("local: {}; remote: {}", shown_error(local.error()),
                                             shown_error(remote.error()))};
        }
      } else {
        log::warn(kCorrectionStepLog, "[{}] local LLM failed, no remote configured, using raw ASR text: {}",
                  id, shown_error(local.error()));
        outcome = {normalized, "local LLM failed: " + shown_error(local.error())};
      }
    } else {
      // A loaded model can take over a remote call that fails or runs long, so the remote call
      // is cut short exactly then; without one it keeps its whole time.
      std::uint64_t limit = in.llm.timeout_ms;
      if (limit > kRemoteCapWithLocalMs && local_ready(in)) limit = kRemoteCapWithLocalMs;
      const auto provider = remote_provider(in, limit);
      auto call = remote_streaming(in, provider, request);
      auto remote = co_await std::move(call);
      if (remote) {
        outcome = pick(std::move(remote), normalized);
      } else if (local_ready(in)) {
        // A loaded model is the fallback whatever `local_enabled` says (that switch only picks
        // the first model); it has the time limit of a primary call.
        log::warn(kCorrectionStepLog, "[{}] Remote LLM failed ({}), falling back to local LLM", id,
                  shown_error(remote.error()));
        if (auto local_p = local_provider(in)) {
          auto call_local = local_within_limit(id, in, *local_p, request);
          auto local = co_await std::move(call_local);
          if (local) {
            outcome = pick(std::move(local), normalized);
          } else {
            log::warn(kCorrectionStepLog, "[{}] Local LLM fallback also failed ({}), using raw ASR text", id,
                      shown_error(local.error()));
            outcome = {normalized, fmt::format("remote: {}; local: {}", shown_error(remote.error()),
                                               shown_error(local.error()))};
          }
        } else {
          log::warn(kCorrectionStepLog, "[{}] Remote LLM failed, local provider unavailable: {}", id,
                    shown_error(remote.error()));
          outcome = {normalized,
                     fmt::format("remote LLM failed: {}; local unavailable", shown_error(remote.error()))};
        }
      } else {
        log::warn(kCorrectionStepLog, "[{}] Remote LLM failed, local not loaded, using raw ASR text: {}", id,
                  shown_error(remote.error()));
        outcome = {normalized, "remote LLM failed: " + shown_error(remote.error())};
      }
    }

    if (is_short) {
      const std::uint64_t out_chars = text::count_code_points(outcome.text);
      if (out_chars > 3 * in_chars + 10) {
        log::warn(kCorrectionStepLog,
                  "[{}] short text guard: LLM output ({} chars) >> input ({} chars), using raw ASR", id,
                  out_chars, in_chars);
        outcome.text = normalized;
      }
    }
  }

finish:
  if (with_context)
    outcome.text = context::maybe_trim_trailing_punctuation(context::infer_scene(*in.context), outcome.text);
  co_return outcome;
}

}  // namespace quorix_core::session
