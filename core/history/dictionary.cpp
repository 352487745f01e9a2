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

namespace {

// The terms as one JSON array of strings for json_each, which gives every string back byte for
// byte (raw bytes pass through, escapes decode) except a NUL, which it cannot give back.
std::string json_string_array(std::span<const std::string_view> terms) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (const auto term : terms) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (const char c : term) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (byte < 0x20) {
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
      } else {
        out += c;
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

Result<void> HistoryDb::update_dictionary_usage(std::span<const std::string> terms) {
  if (terms.empty()) return {};
  constexpr std::string_view kStep = "update_dictionary_usage";
  // Most terms travel in one bound JSON list: a statement with thousands of parameters costs
  // more to compile than the update itself. Terms holding a NUL go as parameters of their own.
  std::vector<std::string_view> listed, with_nul;
  listed.reserve(terms.size());
  for (const auto& t : terms) (t.find('\0') == std::string::npos ? listed : with_nul).push_back(t);
  // A term listed twice still counts one use, as it would in a single IN list, even when
  // the list is split over several statements.
  std::sort(with_nul.begin(), with_nul.end());
  with_nul.erase(std::unique(with_nul.begin(), with_nul.end()), with_nul.end());

  // One statement holds at most max_parameters() values, one of which is the time.
  const std::size_t batch = static_cast<std::size_t>(std::max(conn_.max_parameters() - 1, 1));
  const std::size_t statements = (listed.empty() ? 0 : 1) + (with_nul.size() + batch - 1) / batch;
  std::optional<sqlite::Transaction> tx;
  if (statements > 1) {
    auto begun = sqlite::Transaction::begin(conn_);
    if (!begun) return std::unexpected(db_error(kStep, begun.error()));
    tx.emplace(std::move(*begun));
  }
  const std::int64_t now = now_seconds();
  if (!listed.empty()) {
    const sqlite::Value values[] = {now, json_string_array(listed)};
    if (auto r = conn_.execute("UPDATE dictionary SET last_used_at = ?1, use_count = use_count + 1 "
                               "WHERE term IN (SELECT value FROM json_each(?2))",
                               values);
        !r)
      return std::unexpected(db_error(kStep, r.error()));
  }
  std::vector<sqlite::Value> values;
  for (std::size_t start = 0; start < with_nul.size(); start += batch) {
    const std::size_t n = std::min(batch, with_nul.size() - start);
    std::string sql = "UPDATE dictionary SET last_used_at = ?, use_count = use_count + 1 WHERE term IN (";
    values.clear();
    values.emplace_back(now);
    for (std::size_t i = 0; i < n; ++i) {
      sql += i ? ",?" : "?";
      values.emplace_back(std::string(with_nul[start + i]));
    }
    sql += ")";
    if (auto r = conn_.execute(sql, values); !r) return std::unexpected(db_error(kStep, r.error()));
  }
  if (tx) {
    if (auto r = tx->commit(); !r) return std::unexpected(db_error(kStep, r.error()));
  }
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
