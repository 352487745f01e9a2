#pragma once
// Structured notes and the mind map of a meeting, asked of a language model: the transcript
// text the prompts embed, the cutting of JSON out of an answer, the answer records, and the two
// steps. Each step makes at most one provider call and writes nothing; the caller stores.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/llm/provider.hpp"
#include "core/meeting/storage.hpp"
#include "core/meeting/types.hpp"
#include "core/serde/record.hpp"
#include "core/text/unicode.hpp"

namespace quorix_core::meeting {

// One line per segment, "[mm:ss] speaker: text\n" ("[hh:mm:ss]" from one hour on); the speaker
// is the label (even an empty one), else "S" and the speaker id, else "?".
std::string render_transcript(std::span<const Segment> segments);

}  // namespace quorix_core::meeting

namespace quorix_core::meeting::summarizer {

// The answer records of the notes step, read strictly: unknown keys are ignored, a key given
// twice or a value of the wrong type (null where not optional) fails the whole answer.
struct ActionItemResp {
  std::string text{};
  std::optional<std::string> assignee{};
  std::optional<std::string> due_date{};
  std::optional<std::int64_t> source_ts_ms{};
};
QUORIX_RECORD(ActionItemResp, text, assignee, due_date, source_ts_ms)

struct DecisionResp {
  std::string text{};
  std::optional<std::int64_t> source_ts_ms{};
};
QUORIX_RECORD(DecisionResp, text, source_ts_ms)

struct ChapterResp {
  std::string title{};
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<std::string> summary{};
};
constexpr auto serde_record(serde::tag<ChapterResp>) {
  using serde::field;
  return serde::record<ChapterResp>("ChapterResp", field("title", &ChapterResp::title),
                                    field("start_ms", &ChapterResp::start_ms).or_default(),
                                    field("end_ms", &ChapterResp::end_ms).or_default(),
                                    field("summary", &ChapterResp::summary));
}

struct SummaryResponse {
  std::string tldr{};
  std::vector<ActionItemResp> action_items{};
  std::vector<DecisionResp> decisions{};
  std::vector<ChapterResp> chapters{};
};
QUORIX_RECORD_DEFAULTS(SummaryResponse, tldr, action_items, decisions, chapters)

// The system prompt of the notes step (without template text) and of the mind-map step.
extern const std::string_view kNotesPrompt;
extern const std::string_view kMindmapPrompt;

// The JSON text inside a model answer: the body of a leading code fence up to its last closing
// fence, else the span from the first "{" to the last "}". Not validated; none when absent.
std::optional<std::string> extract_json(std::string_view answer);

// The mind-map answer without its surrounding code fence and white space.
std::string sanitize_mindmap_markdown(std::string_view answer);

// The notes step's system prompt: the fixed prompt, plus the template's own prompt (trimmed)
// when it has one.
std::string notes_system_prompt(const std::optional<MeetingTemplate>& tpl);
std::string notes_user_message(std::string_view transcript);
std::string mindmap_user_message(std::string_view transcript);

// Decodes the notes answer (raw model text) into the records to store for `meeting_id`.
// LlmFailed "summary not JSON: <answer>" or "parse summary json: <reader>, raw=<json>".
Result<MeetingSummary> summary_from_answer(std::string_view answer, std::string_view meeting_id);

// The Markdown of a mind-map answer; LlmFailed "mindmap empty after sanitize: <answer>".
Result<std::string> mindmap_from_answer(std::string_view answer);

inline constexpr std::string_view kEmptyMindmap = "# （空）";

// Structured notes for the segments; a blank transcript gives an empty summary without a call.
// The steps are lazy coroutines: the provider and the segments must outlive the awaited step.
template <llm::LlmProvider P>
boost::asio::awaitable<Result<MeetingSummary>> summarize(const P& provider, std::span<const Segment> segments,
                                                         std::optional<MeetingTemplate> tpl) {
  const std::string transcript = render_transcript(segments);
  if (text::is_blank(transcript)) co_return MeetingSummary{};
  llm::CorrectionRequest request;
  request.system_prompt = notes_system_prompt(tpl);
  request.user_prompt = notes_user_message(transcript);
  auto answer = co_await provider.correct(request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return summary_from_answer(*answer, segments.front().meeting_id);
}

// The mind map as Markdown; a blank transcript gives "# （空）" without a call.
template <llm::LlmProvider P>
boost::asio::awaitable<Result<std::string>> generate_mindmap(const P& provider,
                                                             std::span<const Segment> segments) {
  const std::string transcript = render_transcript(segments);
  if (text::is_blank(transcript)) co_return std::string(kEmptyMindmap);
  llm::CorrectionRequest request;
  request.system_prompt = std::string(kMindmapPrompt);
  request.user_prompt = mindmap_user_message(transcript);
  auto answer = co_await provider.correct(request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return mindmap_from_answer(*answer);
}

}  // namespace quorix_core::meeting::summarizer
