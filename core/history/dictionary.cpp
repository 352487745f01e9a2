#include "core/history/dictionary.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <unordered_set>

#include "core/history/clock.hpp"
#include "core/history/db_error.hpp"
#include "core/history/history_db.hpp"
#include "core/history/rows.hpp"
#include "core/sqlite/predicate.hpp"
#include "core/sqlite/transaction.hpp"
#include "core/text/bytes.hpp"

namespace quorix_core::history {

namespace {

constexpr double kDay = 86400.0;

double half_life_decay(std::int64_t anchor, std::int64_t now, double half_life_days) {
  const double days = static_cast<double>(std::max<std::int64_t>(now - anchor, 0)) / kDay;
  return std::exp(-std::numbers::ln2 / half_life_days * days);
}

}  // namespace

double usage_factor(std::int64_t count) {
  return std::min(1.0 + 0.15 * std::log2(static_cast<double>(count) + 1.0), 2.0);
}

double effective_weight(double weight, std::int64_t anchor, std::int64_t now, std::int64_t use_count,
                        const std::optional<std::string_view>& category) {
  if (weight <= 0.0) return 0.0;
  const bool learned = category && (*category == "auto" || *category == "auto_llm");
  return weight * half_life_decay(anchor, now, learned ? 30.0 : 60.0) * usage_factor(use_count);
}

double edit_pair_score(std::int64_t count, std::int64_t last_ts, std::int64_t now) {
  return half_life_decay(last_ts, now, 14.0) * usage_factor(count);
}

void remove_ineffective_terms(std::vector<std::string>& terms, const std::vector<std::string>& ineffective) {
  if (ineffective.empty()) return;
  // One lookup per term instead of a comparison with every ineffective word.
  std::unordered_set<std::string> folded;
  folded.reserve(ineffective.size());
  for (const auto& word : ineffective) folded.insert(text::to_ascii_lower_bytes(word));
  std::erase_if(terms,
                [&](const std::string& term) { return folded.contains(text::to_ascii_lower_bytes(term)); });
}

Result<void> HistoryDb::add_dictionary_entry(std::string_view term,
                                             const std::optional<std::string>& category) {
  const sqlite::Value values[] = {std::string(term), sqlite::to_value(category), now_seconds()};
  auto r = conn_.execute(
      "INSERT OR IGNORE INTO dictionary (term, category, created_at, weight, last_used_at, use_count) "
      "VALUES (?1, ?2, ?3, 1.0, NULL, 0)",
      values);
  if (!r) return std::unexpected(db_error("add dictionary entry", r.error()));
  return {};
}

Result<bool> HistoryDb::remove_dictionary_entry(std::string_view term) {
  const sqlite::Value values[] = {std::string(term)};
  if (auto r = conn_.execute("DELETE FROM dictionary WHERE term = ?1", values); !r)
    return std::unexpected(db_error("remove dictionary entry", r.error()));
  return conn_.changes() > 0;
}

Result<void> HistoryDb::replace_dictionary(std::span<const std::string> previous,
                                           std::span<const std::string> terms) {
  auto failed = [](const QuorixError& e) {
    return QuorixError::database("update dictionary: " + e.detail());
  };
  auto tx = sqlite::Transaction::begin(conn_);
  if (!tx) return std::unexpected(db_error("update dictionary", tx.error()));
  for (const auto& term : previous) {
    if (auto r = remove_dictionary_entry(term); !r) return std::unexpected(failed(r.error()));
  }
  for (const auto& term : terms) {
    if (auto r = add_dictionary_entry(term, std::nullopt); !r) return std::unexpected(failed(r.error()));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(db_error("update dictionary", r.error()));
  return {};
}

Result<void> HistoryDb::update_dictionary_weight(std::string_view term, bool helped) {
  const sqlite::Value values[] = {std::string(term)};
  auto r = conn_.execute(
      helped ? "UPDATE dictionary SET weight = MIN(weight + 0.05, 1.0) WHERE LOWER(term) = LOWER(?1)"
             : "UPDATE dictionary SET weight = MAX(weight - 0.2, 0.0) WHERE LOWER(term) = LOWER(?1)",
      values);
  if (!r) return std::unexpected(db_error("update_dictionary_weight", r.error()));
  return {};
}

Result<void> HistoryDb::update_dictionary_usage(std::span<const std::string> terms) {
  if (terms.empty()) return {};
  constexpr std::string_view kStep = "update_dictionary_usage";
  // The list is usually the whole dictionary: one pass over the table with a hash lookup per
  // row costs a fraction of thousands of index searches, and needs no parameter per term. A
  // term listed twice counts one use, as in an IN list; matching is exact, NUL bytes included.
  std::unordered_set<std::string_view> listed(terms.begin(), terms.end());
  auto predicate = sqlite::ScopedPredicate::install(
      conn_, "quorix_usage_listed", [&listed](std::string_view term) { return listed.contains(term); });
  if (!predicate) return std::unexpected(db_error(kStep, predicate.error()));
  const sqlite::Value values[] = {now_seconds()};
  if (auto r = conn_.execute("UPDATE dictionary SET last_used_at = ?1, use_count = use_count + 1 "
                             "WHERE quorix_usage_listed(term)",
                             values);
      !r)
    return std::unexpected(db_error(kStep, r.error()));
  return {};
}

Result<std::vector<std::string>> HistoryDb::get_dictionary_entries() {
  struct Entry {
    std::string term;
    double score = 0;
  };
  const std::int64_t now = now_seconds();
  auto stmt = conn_.prepare(
      "SELECT term, weight, COALESCE(last_used_at, created_at) as anchor, use_count, category "
      "FROM dictionary WHERE weight > 0 ORDER BY created_at ASC");
  if (!stmt) return std::unexpected(db_error("get dictionary", stmt.error()));
  auto rows = collect<Entry>(*stmt, [now](const sqlite::Statement& s) -> std::expected<Entry, sqlite::Error> {
    Entry entry;
    double weight = 0;
    std::int64_t anchor = 0, uses = 0;
    std::optional<std::string> category;
    auto read = RowReader(s)(entry.term)(weight)(anchor)(uses)(category).status();
    if (!read) return std::unexpected(read.error());
    entry.score = effective_weight(weight, anchor, now, uses,
                                   category ? std::optional<std::string_view>(*category) : std::nullopt);
    return entry;
  });
  if (!rows) return std::unexpected(rows.error());
  std::stable_sort(rows->begin(), rows->end(),
                   [](const Entry& a, const Entry& b) { return a.score > b.score; });
  std::vector<std::string> terms;
  terms.reserve(rows->size());
  for (auto& e : *rows) terms.push_back(std::move(e.term));
  return terms;
}

}  // namespace quorix_core::history
