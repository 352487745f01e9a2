#pragma once
// The answers of the cloud file-transcription service and what a finished task becomes: the
// decoded task state, a meeting's segments and participants, and the stored answer text.
// Everything here reads text from outside and never fails; malformed parts take defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/meeting/types.hpp"
#include "core/serde/record.hpp"

namespace quorix_core::meeting {

struct QueryResp {
  std::string status{};
  std::optional<std::string> text{};
  std::optional<std::int64_t> duration_ms{};
  std::optional<std::vector<nlohmann::ordered_json>> utterances{};
  std::optional<std::string> code{};
  std::optional<std::string> message{};
};
QUORIX_RECORD(QueryResp, status, text, duration_ms, utterances, code, message)

struct Word {
  std::string text{};
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};
QUORIX_RECORD(Word, text, start_ms, end_ms)

struct Utterance {
  std::string text{};
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool definite = true;
  std::optional<std::string> speaker_id{};
  std::vector<Word> words{};
  nlohmann::ordered_json additions{};  // null when the service sent none
};
QUORIX_RECORD(Utterance, text, start_ms, end_ms, definite, speaker_id, words, additions)

namespace task {
struct Pending {};
struct Silent {};
struct Done {
  std::string text{};
  std::vector<Utterance> utterances{};
  std::int64_t duration_ms = 0;
};
struct Failed {
  std::string code{};
  std::string message{};
};
}  // namespace task
using TaskStatus = std::variant<task::Pending, task::Silent, task::Done, task::Failed>;

// The decoded state of a poll answer; never fails (malformed utterances become defaults).
TaskStatus decode_query(QueryResp answer);
// One utterance of the service's answer; anything malformed gives that field's default.
Utterance parse_utterance(const nlohmann::ordered_json& value);
// A string as itself, an integer within the signed 64-bit range as its decimal text, else none.
std::optional<std::string> value_to_speaker_id(const nlohmann::ordered_json& value);

struct TranscriptRows {
  std::vector<Segment> segments{};
  std::vector<Participant> participants{};
};
// One segment per utterance (idx from 0) and one participant per speaker, longest talk first.
// Talk time is end − start, or 0 when that is not positive or does not fit; totals saturate.
TranscriptRows utterances_to_segments(std::string_view meeting_id, const std::vector<Utterance>& utterances);

// The utterances as the compact JSON array stored in `raw_asr_json`.
std::string utterances_to_json(const std::vector<Utterance>& utterances);

}  // namespace quorix_core::meeting
