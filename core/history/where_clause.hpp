#pragma once
// The filters of history listings and statistics, as SQL text with "?" placeholders and the
// values to bind to them, in order.
#include <optional>
#include <string>
#include <vector>

#include "core/history/record.hpp"
#include "core/sqlite/statement.hpp"

namespace quorix_core::history {

struct WhereClause {
  std::string text;
  std::vector<sqlite::Value> values;
};

WhereClause build_where_clause(const HistoryQuery& query);
WhereClause build_date_where(std::optional<std::int64_t> date_from, std::optional<std::int64_t> date_to);

}  // namespace quorix_core::history
