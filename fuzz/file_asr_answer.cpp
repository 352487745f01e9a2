// Answers of the file-transcription service: whatever a poll returns decodes to a task state
// without failing, and a finished task's rows and stored answer are sound — one segment per
// utterance in order, talk shares between 0 and 1, and stored text that reads back as JSON
// holding every utterance.
#include <cmath>

#include "core/meeting/file_asr_answer.hpp"
#include "core/serde/json_tree.hpp"
#include "core/serde/serde.hpp"
#include "fuzz/support/check.hpp"

namespace meeting = quorix_core::meeting;
namespace serde = quorix_core::serde;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorix_fuzz::as_text(data, size);
  auto answer = serde::from_json<meeting::QueryResp>(text);
  if (!answer) {
    FUZZ_CHECK(!answer.error().message().empty());
    return 0;
  }
  const auto status = meeting::decode_query(std::move(*answer));
  const auto* done = std::get_if<meeting::task::Done>(&status);
  if (!done) return 0;
  const auto rows = meeting::utterances_to_segments("m", done->utterances);
  FUZZ_CHECK(rows.segments.size() == done->utterances.size());
  for (std::size_t i = 0; i < rows.segments.size(); ++i) {
    FUZZ_CHECK(rows.segments[i].idx == static_cast<std::int32_t>(i));
    if (rows.segments[i].words_json)
      FUZZ_CHECK(serde::parse_json_tree(*rows.segments[i].words_json).has_value());
  }
  for (const auto& p : rows.participants) {
    FUZZ_CHECK(p.talk_ms >= 0);
    FUZZ_CHECK(!std::isnan(p.talk_ratio) && p.talk_ratio >= 0.0 && p.talk_ratio <= 1.0);
  }
  const std::string stored = meeting::utterances_to_json(done->utterances);
  // The array and its records add two levels to the service's own nesting.
  if (serde::check_json_depth(stored)) return 0;
  auto reread = serde::parse_json_tree(stored);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(reread->is_array() && reread->size() == done->utterances.size());
  return 0;
}
