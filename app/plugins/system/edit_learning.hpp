#pragma once
// Learning from the user's later edits of inserted dictation text: the edit is stored as an
// edit track, dictionary words are counted as helpful or harmful, the backend language model
// judges whether the edit is a correction and which terms it teaches, the dictation's history
// record gets the edited text, and a term seen three times joins the dictionary by itself.
//
// Lock order: the watch's tracking slot before the engine mutex, never the other way round.
// Edited texts go to the model and the history store only, never to a log line.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/framework/app_handle.hpp"
#include "core/edit/edit_analysis.hpp"
#include "core/engine/edit_tracker.hpp"
#include "core/engine/engine.hpp"
#include "core/net/http_client.hpp"

namespace quorix_app::plugins::system::edit_monitor {

inline constexpr std::string_view kWordAutoAddedEvent = "dictionary:word-auto-added";
inline constexpr std::string_view kAutoCategory = "auto_llm";
inline constexpr std::string_view kBlindTrigger = "blind_ocr";
inline constexpr std::string_view kTermTrigger = "llm_word_extraction";
inline constexpr std::string_view kCorrectionTrigger = "word_correction";
inline constexpr std::string_view kDictionarySource = "dictionary";
// Contents at least this long are narrowed to the lines around the inserted text first.
inline constexpr std::size_t kFocusThreshold = 500;

// The edit-analysis request's settings.
inline constexpr double kAnalysisTemperature = 0.0;
inline constexpr double kAnalysisTopP = 1.0;
inline constexpr std::uint32_t kAnalysisMaxTokens = 256;
inline constexpr std::uint64_t kAnalysisTimeoutMs = 5000;

// What the running accessibility watch compares against. `generation` names the watch that
// stored it, so that a watch that was replaced cannot save or clear its successor's state.
struct TrackingState {
  std::string text;
  quorix_core::edit_tracker::EditTracker tracker;
  std::int64_t history_id = 0;
  std::uint64_t generation = 0;
};

// The process-wide slot of the accessibility watch.
struct Tracking {
  std::mutex mutex;
  std::optional<TrackingState> state;
};
Tracking& tracking();

// The lines of a long field content that matter for the comparison: the last line holding the
// whole tracked text, else the line sharing most of its words with one neighbour on each side,
// else the last three lines.
std::string focused_excerpt(std::string_view content, std::string_view tracked);

// The end of an accessibility watch of `generation`: compares `last_content` with the tracked
// text and stores what the user changed. Nothing happens when the slot holds another watch.
void check_and_save(std::string_view reason, std::string_view last_content, const AppHandle& app,
                    std::uint64_t generation);

// A line the blind watch found on the screen in place of the inserted text.
void save_blind_edit(const AppHandle& app, std::int64_t history_id, const std::string& original,
                     const std::string& edited);

// Dictionary words found in `text` count as helpful, or (with an edited text that lost them)
// as harmful.
void record_dictionary_effectiveness(const AppHandle& app, std::string_view text,
                                     std::optional<std::string_view> edited);

// Earlier word corrections that produced exactly this text gain weight.
void boost_related_corrections(const AppHandle& app, std::string_view text);

// Stores each learned term as an edit track; a dictionary term from its third sighting on
// joins the dictionary with the category "auto_llm", announced once to the pages.
void process_llm_terms(const AppHandle& app, std::int64_t history_id,
                       const std::vector<quorix_core::edit_tracker::LlmExtractedTerm>& terms);

// One model judgement of an edit, with copies of all it needs.
struct AnalysisJob {
  quorix_core::engine::LlmParams params;
  std::shared_ptr<quorix_core::net::HttpClient> client;
  std::string original;
  std::string edited;
  std::int64_t history_id = 0;
  bool blind = false;  // found on the screen: quieter failures, its own reverted rule
};

// Asks the model and applies its verdict; a failed request falls back to the length rule.
boost::asio::awaitable<void> run_edit_analysis(AppHandle app, AnalysisJob job);

}  // namespace quorix_app::plugins::system::edit_monitor
