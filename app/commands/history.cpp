#include "app/commands/history.hpp"

#include "core/history/json.hpp"

namespace quorix_app::commands::history {

namespace {

using quorix_core::history::HistoryQuery;

HistoryQuery to_query(const HistoryFilterArgs& f, std::int64_t offset, std::int64_t limit) {
  HistoryQuery q;
  q.date_from = f.date_from;
  q.date_to = f.date_to;
  q.app_filter = f.app_filter;
  q.mode_filter = f.mode_filter;
  q.search = f.search;
  q.offset = offset;
  q.limit = limit;
  return q;
}

// Turns a store result into the command's answer: its JSON, or the error's display text.
template <typename T>
CommandResult answer(const quorix_core::history::Result<T>& result) {
  if (!result) return std::unexpected(result.error().message());
  if constexpr (std::is_void_v<T>) {
    return nlohmann::ordered_json(nullptr);
  } else {
    return nlohmann::ordered_json(*result);
  }
}

}  // namespace

CommandResult clear_history(quorix_core::history::HistoryDb& db) { return answer(db.clear_history()); }

CommandResult count_history(quorix_core::history::HistoryDb& db, const HistoryFilterArgs& filter) {
  return answer(db.count_history(to_query(filter, 0, 0)));
}

CommandResult query_history(quorix_core::history::HistoryDb& db, std::int64_t offset, std::int64_t limit,
                            const HistoryFilterArgs& filter) {
  return answer(db.query_history(to_query(filter, offset, limit)));
}

CommandResult delete_history(quorix_core::history::HistoryDb& db, std::int64_t id) {
  return answer(db.delete_history(id));
}

CommandResult get_distinct_apps(quorix_core::history::HistoryDb& db) { return answer(db.get_distinct_apps()); }

CommandResult get_distinct_modes(quorix_core::history::HistoryDb& db) { return answer(db.get_distinct_modes()); }

CommandResult get_stats(quorix_core::history::HistoryDb& db, std::optional<std::int64_t> date_from,
                        std::optional<std::int64_t> date_to) {
  return answer(db.aggregate_stats(date_from, date_to));
}

}  // namespace quorix_app::commands::history
