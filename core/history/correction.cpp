#include "core/history/correction.hpp"

#include <fmt/format.h>

#include "core/sqlite/transaction.hpp"

namespace quorix_core::history {

namespace {
constexpr std::int64_t kLearnAfterCorrections = 3;
}

std::expected<HistoryRecord, std::string> apply_manual_correction(HistoryDb& db, std::int64_t id,
                                                                  std::string_view corrected) {
  auto record = db.get_history_record(id);
  if (!record) return std::unexpected(record.error().message());
  if (!*record) return std::unexpected(fmt::format("history record {} not found", id));

  auto tx = sqlite::Transaction::begin(db.connection());
  if (!tx) return std::unexpected(QuorixError::database("correct history: " + tx.error().message).message());
  if (auto r = db.update_edited_text(id, corrected, true); !r) return std::unexpected(r.error().message());
  const auto& before = **record;
  if (auto r = db.insert_edit_track(id, "manual_correction", before.asr_text, corrected, false,
                                    corrected.size(), before.refined_text.size());
      !r)
    return std::unexpected(r.error().message());
  if (auto r = tx->commit(); !r)
    return std::unexpected(QuorixError::database("correct history: " + r.error().message).message());
  return std::move(**record);
}

void record_extracted_terms(HistoryDb& db, std::int64_t id,
                            const std::vector<edit_tracker::LlmExtractedTerm>& terms) {
  for (const auto& t : terms) {
    const std::string original = t.original.value_or("");
    (void)db.insert_edit_track(id, "llm_word_extraction", original, t.term, false, t.term.size(),
                               original.size());
    if (t.kind != "dictionary") continue;
    auto count = db.count_word_correction(t.term);
    if (count && *count >= kLearnAfterCorrections)
      (void)db.add_dictionary_entry(t.term, std::string("auto_llm"));
  }
}

}  // namespace quorix_core::history
