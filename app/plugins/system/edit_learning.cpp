#include "app/plugins/system/edit_learning.hpp"

#include "app/framework/state.hpp"
#include "core/llm/openai_provider.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"

namespace quorix_app::plugins::system::edit_monitor {
namespace {

namespace log = quorix_core::runtime::log;
namespace text = quorix_core::text;
namespace et = quorix_core::edit_tracker;
using quorix_core::QuorixEngine;

constexpr std::string_view kEditLearningLog = "quorix_app::plugins::system::edit_monitor";

// Runs `fn` on the engine under its mutex; nothing when the application has no engine.
template <typename F>
void with_engine(const AppHandle& app, F&& fn) {
  if (!app.state) return;
  auto lock = lock_or_recover(app.state->engine_mutex);
  if (!app.state->engine) return;
  fn(*app.state->engine);
}

// Lines as the field shows them: split at line feeds, a carriage return before one belongs to
// the break, and a final line feed starts no further line.
std::vector<std::string_view> split_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    auto end = content.find('\n');
    std::string_view line = content.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return lines;
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string last_three(const std::vector<std::string_view>& lines) {
  return join_lines(lines, lines.size() > 3 ? lines.size() - 3 : 0, lines.size());
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> words;
  std::string current;
  for (char32_t c : text::code_points(s)) {
    if (text::is_whitespace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      text::append_utf8(current, c);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

bool reverted(std::string_view original, std::string_view edited, bool blank_counts) {
  auto e = text::trim(edited);
  return (blank_counts && e.empty()) || e != text::trim(original);
}

// The history record takes the edited text; without a failure line a failure is dropped silently.
void update_record(const AppHandle& app, std::int64_t history_id, const std::string& original,
                   const std::string& edited, bool blind, std::string_view failure_line) {
  with_engine(app, [&](QuorixEngine& engine) {
    auto done =
        engine.history_db().update_edited_text(history_id, edited, reverted(original, edited, !blind));
    if (!done && !failure_line.empty())
      log::error(kEditLearningLog, "{}{}", failure_line, done.error().message());
  });
}

void heuristic_update(const AppHandle& app, const AnalysisJob& job, std::string_view failure_line) {
  if (et::is_edit_likely_valid(job.original, job.edited))
    update_record(app, job.history_id, job.original, job.edited, job.blind, failure_line);
}

struct LearningInputs {
  quorix_core::engine::LlmParams params;
  std::shared_ptr<quorix_core::net::HttpClient> client;
};

std::optional<LearningInputs> learning_inputs(const AppHandle& app) {
  std::optional<LearningInputs> out;
  with_engine(app, [&](QuorixEngine& engine) {
    out = LearningInputs{engine.resolved_llm_params(), engine.http_client()};
  });
  return out;
}

bool model_available(const LearningInputs& in) {
  return !in.params.base_url.empty() && !in.params.api_key.empty() && in.client;
}

void spawn_analysis(const AppHandle& app, AnalysisJob job) {
  quorix_core::runtime::app_runtime().spawn(run_edit_analysis(app, std::move(job)), "edit analysis");
}

}  // namespace

Tracking& tracking() {
  static Tracking slot;
  return slot;
}

std::string focused_excerpt(std::string_view content, std::string_view tracked) {
  const auto lines = split_lines(content);
  const std::string needle = text::to_lower(tracked);
  const auto words = split_whitespace(needle);
  if (words.empty()) {
    for (std::size_t i = lines.size(); i-- > 0;)
      if (text::to_lower(lines[i]).find(needle) != std::string::npos) return std::string(lines[i]);
    return last_three(lines);
  }
  std::size_t best = 0, best_count = 0;
  for (std::size_t i = lines.size(); i-- > 0;) {
    const std::string lower = text::to_lower(lines[i]);
    if (lower.find(needle) != std::string::npos) return std::string(lines[i]);
    std::size_t count = 0;
    for (const auto& word : words) count += lower.find(word) != std::string::npos;
    if (count > best_count) {
      best_count = count;
      best = i;
    }
  }
  if (best_count == 0) return last_three(lines);
  return join_lines(lines, best > 0 ? best - 1 : 0, std::min(lines.size(), best + 2));
}

void check_and_save(std::string_view reason, std::string_view last_content, const AppHandle& app,
                    std::uint64_t generation) {
  auto& slot = tracking();
  std::lock_guard hold(slot.mutex);
  if (!slot.state || slot.state->generation != generation) return;
  const TrackingState& tracked = *slot.state;

  const std::string content = last_content.size() >= kFocusThreshold
                                  ? focused_excerpt(last_content, tracked.text)
                                  : std::string(last_content);
  if (et::includes_refined_text(content, tracked.text)) {
    record_dictionary_effectiveness(app, tracked.text, std::nullopt);
    boost_related_corrections(app, tracked.text);
    return;
  }
  et::EditResult result = tracked.tracker.check_edit(content, reason);
  if (!result.has_change) return;

  with_engine(app, [&](QuorixEngine& engine) {
    auto stored = engine.history_db().insert_edit_track(tracked.history_id, reason, tracked.text,
                                                        result.edited_text, result.is_large_modify,
                                                        result.added_count, result.removed_count);
    if (!stored)
      log::error(kEditLearningLog, "[EditMonitor] failed to insert edit_track: {}", stored.error().message());
  });
  record_dictionary_effectiveness(app, tracked.text, result.edited_text);

  auto inputs = learning_inputs(app);
  if (!inputs) return;
  AnalysisJob job{inputs->params,     inputs->client,     tracked.text,
                  result.edited_text, tracked.history_id, false};
  if (model_available(*inputs)) {
    spawn_analysis(app, std::move(job));
    return;
  }
  heuristic_update(app, job, "[EditMonitor] failed to update edited_text (heuristic path): ");
}

void save_blind_edit(const AppHandle& app, std::int64_t history_id, const std::string& original,
                     const std::string& edited) {
  with_engine(app, [&](QuorixEngine& engine) {
    (void)engine.history_db().insert_edit_track(history_id, kBlindTrigger, original, edited, false,
                                                edited.size(), original.size());
  });
  record_dictionary_effectiveness(app, original, edited);
  auto inputs = learning_inputs(app);
  if (!inputs) return;
  AnalysisJob job{inputs->params, inputs->client, original, edited, history_id, true};
  if (model_available(*inputs)) {
    spawn_analysis(app, std::move(job));
    return;
  }
  heuristic_update(app, job, {});
}

void record_dictionary_effectiveness(const AppHandle& app, std::string_view text_in,
                                     std::optional<std::string_view> edited) {
  const std::string lower = text::to_lower(text_in);
  const std::optional<std::string> edited_lower =
      edited ? std::optional<std::string>(text::to_lower(*edited)) : std::nullopt;
  with_engine(app, [&](QuorixEngine& engine) {
    auto& db = engine.history_db();
    const std::vector<std::string> words = engine.dictionary();
    for (const auto& word : words) {
      const std::string w = text::to_lower(word);
      if (lower.find(w) == std::string::npos) continue;
      const bool helped = !edited_lower || edited_lower->find(w) != std::string::npos;
      if (helped)
        (void)db.record_word_helped(word, kDictionarySource);
      else
        (void)db.record_word_harmed(word, kDictionarySource);
      (void)db.update_dictionary_weight(word, helped);
    }
  });
}

void boost_related_corrections(const AppHandle& app, std::string_view text_in) {
  const std::string lower = text::to_lower(text_in);
  with_engine(app, [&](QuorixEngine& engine) {
    if (auto done = engine.history_db().boost_edit_weight(kCorrectionTrigger, lower); !done)
      log::warn(kEditLearningLog, "[feedback] boost_edit_weight failed: {}", done.error().message());
  });
}

void process_llm_terms(const AppHandle& app, std::int64_t history_id,
                       const std::vector<et::LlmExtractedTerm>& terms) {
  std::vector<std::string> added;
  with_engine(app, [&](QuorixEngine& engine) {
    auto& db = engine.history_db();
    for (const auto& term : terms) {
      const std::string original = term.original.value_or("");
      (void)db.insert_edit_track(history_id, kTermTrigger, original, term.term, false, term.term.size(),
                                 original.size());
      if (term.kind != "dictionary") continue;
      auto seen = db.count_word_correction(term.term);
      if (!seen || *seen <= 2) continue;
      // Only a term that was not stored yet is announced; later sightings change nothing.
      if (!db.add_dictionary_entry(term.term, std::string(kAutoCategory))) continue;
      if (db.connection().changes() == 0) continue;
      // The dictionary list the pages and the dictations read takes it at once (its row is
      // already stored, so the engine's own write is ignored).
      (void)engine.add_dictionary_entry(term.term);
      added.push_back(term.term);
    }
  });
  // Sent after the engine is released: listeners of events run on this thread and may need it.
  for (const auto& term : added) app.emit_event(kWordAutoAddedEvent, nlohmann::json(term));
}

boost::asio::awaitable<void> run_edit_analysis(AppHandle app, AnalysisJob job) {
  quorix_core::llm::OpenAiCompatibleProvider provider;
  provider.base_url = job.params.base_url;
  provider.api_key = job.params.api_key;
  provider.model = job.params.model;
  provider.reasoning_effort = "minimal";
  if (job.client) provider.client = *job.client;
  provider.temperature = kAnalysisTemperature;
  provider.top_p = kAnalysisTopP;
  provider.timeout_ms = kAnalysisTimeoutMs;
  provider.max_tokens = kAnalysisMaxTokens;

  auto [system_prompt, user_prompt] = et::build_edit_analysis_prompt(job.original, job.edited, "");
  quorix_core::llm::CorrectionRequest request{
      job.original, {}, std::move(system_prompt), std::move(user_prompt)};
  auto op = provider.correct(request);
  auto reply = co_await std::move(op);
  const std::string_view update_failure =
      job.blind ? std::string_view{} : std::string_view{"[EditMonitor/LLM] failed to update edited_text: "};
  if (!reply) {
    log::warn(kEditLearningLog, "{}{}, using heuristic",
              job.blind ? "[EditMonitor/blind] LLM failed: " : "[EditMonitor/LLM] analysis failed: ",
              reply.error().message());
    heuristic_update(app, job, update_failure);
    co_return;
  }
  auto [terms, valid] = et::parse_edit_analysis(*reply);
  if (valid) {
    update_record(app, job.history_id, job.original, job.edited, job.blind, update_failure);
    if (!terms.empty()) process_llm_terms(app, job.history_id, terms);
  }
  log::info(kEditLearningLog, "[EditMonitor/LLM] analysis done: valid={} terms={}", valid,
            valid ? terms.size() : 0);
}

}  // namespace quorix_app::plugins::system::edit_monitor
