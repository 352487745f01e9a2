#pragma once
// Meeting notes by language model: the provider every meeting feature uses, the three-step
// summary pipeline, the command that runs it for one meeting, the resumption of meetings left
// summarising, and ask-AI. Every time limit is a parameter so that tests can shorten it.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/llm/openai_provider.hpp"
#include "core/meeting/types.hpp"

namespace quorix_app {
struct AppState;
struct AppHandle;
}  // namespace quorix_app

namespace quorix_app::commands::meeting {

using quorix_core::llm::OpenAiCompatibleProvider;

// The limits of one summary run: each step's and the whole run's.
struct SummaryLimits {
  std::chrono::milliseconds speaker_label{50'000};
  std::chrono::milliseconds summarize{60'000};
  std::chrono::milliseconds mindmap{60'000};
  std::chrono::milliseconds run{180'000};
};

// Every meeting provider answers within this time.
inline constexpr std::uint64_t kMeetingLlmTimeoutMs = 90'000;

// The relay address for a configured base address: without trailing "/", "/chat/completions",
// "/correction" and "/v1/llm", then followed by "/v1/llm" once.
std::string llm_relay_base(std::string_view base_url);

// The provider of the backend language-model relay, authenticated with the real-time service
// token. Reads the engine's stored configuration under the engine lock; no network call.
std::expected<OpenAiCompatibleProvider, std::string> build_llm_provider(AppState& state);

// Labels the speakers, writes the notes, draws the mind map, storing each result as it comes.
// Only a failure of the notes (or of storing them) fails the run. A step past its limit is
// cancelled and writes nothing.
boost::asio::awaitable<std::expected<void, std::string>> run_summary_pipeline(
    const OpenAiCompatibleProvider& provider, std::string meeting_id,
    std::vector<quorix_core::meeting::Segment> segments,
    std::optional<quorix_core::meeting::MeetingTemplate> tpl, SummaryLimits limits = {});

// Runs the pipeline for one meeting and records the outcome in its status; emits
// "meeting:ready" through `app` (when given) after a successful run.
boost::asio::awaitable<std::expected<void, std::string>> meeting_run_summary(const AppHandle* app,
                                                                             AppState& state,
                                                                             std::string meeting_id,
                                                                             SummaryLimits limits = {});

// Closes, reruns or leaves each meeting found in status "summarizing", one after another.
boost::asio::awaitable<void> recover_stuck_meetings(const AppHandle& app, SummaryLimits limits = {});

// Answers a question about one meeting; the question is stored before the call, the answer
// after it.
boost::asio::awaitable<std::expected<std::string, std::string>> meeting_ask_ai(AppState& state,
                                                                               std::string meeting_id,
                                                                               std::string question);

}  // namespace quorix_app::commands::meeting
