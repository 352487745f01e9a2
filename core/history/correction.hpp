#pragma once
// The database side of a user's correction of a stored dictation: the corrected text and its
// edit track, then the terms a language model extracted from the correction.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/edit_tracker.hpp"
#include "core/history/history_db.hpp"

namespace quorix_core::history {

// Stores `corrected` as the record's edited text (marking the AI text reverted) and records a
// "manual_correction" edit track from the recognised text, both in one transaction: a failure
// reported to the caller has written nothing. Returns the record as it was before, or the
// failure text ("history record 7 not found", or a database error's display text).
std::expected<HistoryRecord, std::string> apply_manual_correction(HistoryDb& db, std::int64_t id,
                                                                  std::string_view corrected);

// Records each extracted term as an "llm_word_extraction" edit track of the record; a
// "dictionary" term whose matching tracks reach 3 enters the dictionary as "auto_llm". A failed
// write skips to the next term.
void record_extracted_terms(HistoryDb& db, std::int64_t id,
                            const std::vector<edit_tracker::LlmExtractedTerm>& terms);

}  // namespace quorix_core::history
