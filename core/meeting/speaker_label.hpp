#pragma once
// Speaker names asked of a language model: which role or person each speaker id of a meeting
// is, read from the model's JSON answer. One provider call at most; nothing is stored here.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/llm/provider.hpp"
#include "core/meeting/storage.hpp"
#include "core/meeting/summarizer.hpp"
#include "core/meeting/types.hpp"

namespace quorix_core::meeting::speaker_label {

// Speaker id → label.
using SpeakerLabels = std::map<std::string, std::string>;

extern const std::string_view kSpeakerPrompt;

// The same cutting rules as the notes answer's.
std::optional<std::string> extract_json(std::string_view answer);

// The distinct speaker ids of the segments, in ascending byte order ("10" before "2").
std::vector<std::string> speaker_ids(std::span<const Segment> segments);
std::string user_message(std::span<const std::string> ids, std::string_view transcript);

// The labels of an answer: elements of "speakers" with a text or integer `speaker_id` and a
// non-empty text `label`; others are skipped. LlmFailed "speaker_label not JSON: <answer>" or
// "parse speakers: <reader>".
Result<SpeakerLabels> labels_from_answer(std::string_view answer);

// No speaker ids means no call and an empty map. The provider and the segments must outlive the
// awaited step.
template <llm::LlmProvider P>
boost::asio::awaitable<Result<SpeakerLabels>> label_speakers(const P& provider,
                                                             std::span<const Segment> segments) {
  const std::vector<std::string> ids = speaker_ids(segments);
  if (ids.empty()) co_return SpeakerLabels{};
  llm::CorrectionRequest request;
  request.system_prompt = std::string(kSpeakerPrompt);
  request.user_prompt = user_message(ids, render_transcript(segments));
  auto answer = co_await provider.correct(request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return labels_from_answer(*answer);
}

}  // namespace quorix_core::meeting::speaker_label
