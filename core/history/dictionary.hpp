#pragma once
// How much a dictionary term counts when the correction prompt lists the dictionary.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorix_core::history {

// weight × 2^(−days / half-life) × min(1 + 0.15 × log2(use_count + 1), 2). Learned terms
// ("auto", "auto_llm") fade with a 30-day half-life, the user's own with 60 days; days run
// from `anchor` (last use, or creation) to `now`, in seconds, never negative.
double effective_weight(double weight, std::int64_t anchor, std::int64_t now, std::int64_t use_count,
                        const std::optional<std::string_view>& category);

// 2^(−days / 14) × min(1 + 0.15 × log2(count + 1), 2): recent, repeated corrections first.
double edit_pair_score(std::int64_t count, std::int64_t last_ts, std::int64_t now);

// The usage factor shared by both scores.
double usage_factor(std::int64_t count);

// Drops from `terms` every term equal to one of `ineffective`, ignoring ASCII case; the rest
// keep their order.
void remove_ineffective_terms(std::vector<std::string>& terms, const std::vector<std::string>& ineffective);

}  // namespace quorix_core::history
