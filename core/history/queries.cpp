// The read side of the `history` table and the deletion of one record.
#include <string>

#include "core/history/db_error.hpp"
#include "core/history/history_db.hpp"
#include "core/history/rows.hpp"
#include "core/history/where_clause.hpp"

namespace quorix_core::history {

namespace {

constexpr std::string_view kRecordColumns =
    "SELECT id, timestamp, duration_ms, mode, asr_text, refined_text, edited_text, has_reverted_ai, "
    "detected_language, char_count, word_count, focused_app_name, focused_app_bundle_id, "
    "focused_window_title, audio_path, context_json, app_version FROM history";

}  // namespace

Result<std::int64_t> HistoryDb::count_history(const HistoryQuery& query) {
  const auto where = build_where_clause(query);
  auto row = sqlite::query_int64_row(conn_, "SELECT COUNT(*) FROM history" + where.text, where.values, 1);
  if (!row) return std::unexpected(db_error("count history", row.error()));
  return (*row)[0];
}

Result<std::vector<HistoryRecord>> HistoryDb::query_history(const HistoryQuery& query) {
  auto where = build_where_clause(query);
  auto stmt =
      conn_.prepare(std::string(kRecordColumns) + where.text + " ORDER BY timestamp DESC LIMIT ? OFFSET ?");
  if (!stmt) return std::unexpected(db_error("prepare query", stmt.error()));
  where.values.emplace_back(query.limit);
  where.values.emplace_back(query.offset);
  if (auto bound = stmt->bind_all(where.values); !bound)
    return std::unexpected(db_error("query history", bound.error()));
  return collect<HistoryRecord>(*stmt, read_row<HistoryRecord>);
}

Result<std::optional<HistoryRecord>> HistoryDb::get_history_record(std::int64_t id) {
  auto stmt = conn_.prepare(std::string(kRecordColumns) + " WHERE id = ?1");
  if (!stmt) return std::unexpected(db_error("prepare get_history_record", stmt.error()));
  if (auto bound = stmt->bind_int64(1, id); !bound)
    return std::unexpected(db_error("get_history_record", bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db_error("read row", row.error()));
  if (!*row) return std::optional<HistoryRecord>{};
  auto record = read_row<HistoryRecord>(*stmt);
  if (!record) return std::unexpected(db_error("read row", record.error()));
  return std::optional<HistoryRecord>(std::move(*record));
}

Result<void> HistoryDb::delete_history(std::int64_t id) {
  const sqlite::Value values[] = {id};
  if (auto r = conn_.execute("DELETE FROM history WHERE id = ?1", values); !r)
    return std::unexpected(db_error("delete history", r.error()));
  return {};
}

Result<std::vector<AppInfo>> HistoryDb::get_distinct_apps() {
  // The list fills the application filter, which matches bundle identifiers exactly: a row
  // without one can never be selected by it, so it has no entry (and no longer fails the
  // whole listing, as a row written with a name but no identifier did).
  auto stmt = conn_.prepare(
      "SELECT DISTINCT focused_app_name, focused_app_bundle_id FROM history "
      "WHERE focused_app_name IS NOT NULL AND focused_app_bundle_id IS NOT NULL ORDER BY focused_app_name");
  if (!stmt) return std::unexpected(db_error("get_distinct_apps", stmt.error()));
  return collect<AppInfo>(*stmt, read_row<AppInfo>);
}

Result<std::vector<std::string>> HistoryDb::get_distinct_modes() {
  auto stmt = conn_.prepare("SELECT DISTINCT mode FROM history ORDER BY mode");
  if (!stmt) return std::unexpected(db_error("get_distinct_modes", stmt.error()));
  return collect<std::string>(*stmt, [](const sqlite::Statement& s) { return s.text(0); });
}

}  // namespace quorix_core::history
