#include "core/history/where_clause.hpp"

namespace quorix_core::history {

namespace {
void add_date_bounds(WhereClause& clause, std::optional<std::int64_t> date_from,
                     std::optional<std::int64_t> date_to) {
  if (date_from) {
    clause.text += " AND timestamp >= ?";
    clause.values.emplace_back(*date_from);
  }
  if (date_to) {
    clause.text += " AND timestamp <= ?";
    clause.values.emplace_back(*date_to);
  }
}
}  // namespace

WhereClause build_where_clause(const HistoryQuery& query) {
  WhereClause clause{" WHERE 1=1", {}};
  if (query.app_filter) {
    clause.text += " AND focused_app_bundle_id = ?";
    clause.values.emplace_back(*query.app_filter);
  }
  if (query.mode_filter) {
    clause.text += " AND mode = ?";
    clause.values.emplace_back(*query.mode_filter);
  }
  if (query.search) {
    // The text keeps its own "%" and "_": the history search treats them as wildcards.
    std::string pattern = "%" + *query.search + "%";
    clause.text += " AND (refined_text LIKE ? OR asr_text LIKE ?)";
    clause.values.emplace_back(pattern);
    clause.values.emplace_back(std::move(pattern));
  }
  add_date_bounds(clause, query.date_from, query.date_to);
  return clause;
}

WhereClause build_date_where(std::optional<std::int64_t> date_from, std::optional<std::int64_t> date_to) {
  WhereClause clause{" WHERE 1=1", {}};
  add_date_bounds(clause, date_from, date_to);
  return clause;
}

}  // namespace quorix_core::history
