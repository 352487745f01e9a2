#include "core/history/history_db.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "core/history/db_error.hpp"
#include "core/history/schema.hpp"
#include "core/sqlite/transaction.hpp"

namespace quorix_core::history {

namespace {

// The statistics and the dictation start read several megabytes of index over years of use:
// mapped reads skip a copy per page, and a larger page cache keeps those indexes between calls.
constexpr std::string_view kHistoryCachePragmas = "PRAGMA mmap_size=268435456;PRAGMA cache_size=-32768;";

// The data folder holds every dictation the user made: when it is missing, create it for
// its owner only. An existing folder is left as the user set it up.
void ensure_private_parent(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  std::error_code ec;
  if (parent.empty() || std::filesystem::exists(parent, ec)) return;
  ::mkdir(parent.c_str(), 0700);  // failure shows as SQLite's own open error next
}

// Counts this connection's changes to what the correction examples group (which rows are
// edited, their texts and times). Temporary objects: they live with the connection and never
// reach the file.
constexpr std::string_view kEditWatch =
    "CREATE TEMP TABLE IF NOT EXISTS quorix_edit_generation (n INTEGER NOT NULL);"
    "INSERT INTO quorix_edit_generation SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM quorix_edit_generation);"
    "CREATE TEMP TRIGGER IF NOT EXISTS quorix_edits_inserted AFTER INSERT ON main.history "
    "WHEN NEW.edited_text IS NOT NULL BEGIN UPDATE quorix_edit_generation SET n = n + 1; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS quorix_edits_updated AFTER UPDATE OF refined_text, edited_text, "
    "timestamp "
    "ON main.history BEGIN UPDATE quorix_edit_generation SET n = n + 1; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS quorix_edits_deleted AFTER DELETE ON main.history "
    "WHEN OLD.edited_text IS NOT NULL BEGIN UPDATE quorix_edit_generation SET n = n + 1; END;";

}  // namespace

void HistoryDb::watch_edits() {
  edit_groups_cache_.reset();
  edits_watched_ = conn_.exec(kEditWatch).has_value();
}

Result<HistoryDb> HistoryDb::open(const std::filesystem::path& path) {
  ensure_private_parent(path);
  auto conn = sqlite::Connection::open(path);
  if (!conn)
    return std::unexpected(
        QuorixError::database(fmt::format("open {}: {}", path.string(), conn.error().message)));
  if (auto r = conn->apply_store_pragmas(); !r) return std::unexpected(db_error("set pragmas", r.error()));

  if (auto r = conn->exec(kHistoryCachePragmas); !r)
    return std::unexpected(db_error("set pragmas", r.error()));

  HistoryDb db(path, std::move(*conn));
  // The creation batch and every migration commit together: a new file costs one sync instead
  // of one per statement. A failing migration step is undone alone (it runs in a savepoint) and
  // the steps before it are committed, so the next open resumes there.
  auto tx = sqlite::Transaction::begin(db.conn_);
  if (!tx) return std::unexpected(db_error("init schema", tx.error()));
  if (auto r = db.conn_.exec(kCreateSchema); !r) return std::unexpected(db_error("init schema", r.error()));
  auto migrated = migrate(db.conn_, read_schema_version(db.conn_));
  auto committed = tx->commit();
  if (!migrated) return std::unexpected(migrated.error());
  if (!committed) return std::unexpected(db_error("init schema", committed.error()));
  db.watch_edits();
  return db;
}

Result<void> HistoryDb::reconnect() {
  auto conn = sqlite::Connection::open(path_);
  if (!conn)
    return std::unexpected(
        QuorixError::database(fmt::format("reconnect {}: {}", path_.string(), conn.error().message)));
  if (auto r = conn->apply_store_pragmas(); !r)
    return std::unexpected(db_error("reconnect pragmas", r.error()));
  if (auto r = conn->exec(kHistoryCachePragmas); !r)
    return std::unexpected(db_error("reconnect pragmas", r.error()));
  conn_ = std::move(*conn);
  watch_edits();
  return {};
}

Result<std::int64_t> HistoryDb::insert_history(const NewHistoryRecord& r) {
  const sqlite::Value values[] = {
      r.timestamp,
      r.duration_ms,
      r.mode,
      r.asr_text,
      r.refined_text,
      std::int64_t{r.char_count},
      std::int64_t{r.word_count},
      sqlite::to_value(r.focused_app_name),
      sqlite::to_value(r.focused_app_bundle_id),
      sqlite::to_value(r.focused_window_title),
      sqlite::to_value(r.audio_path),
      sqlite::to_value(r.context_json),
      sqlite::to_value(r.error_message),
  };
  auto done = conn_.execute(
      "INSERT INTO history (timestamp, duration_ms, mode, asr_text, refined_text, char_count, word_count, "
      "focused_app_name, focused_app_bundle_id, focused_window_title, audio_path, context_json, "
      "error_message) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
      values);
  if (!done) return std::unexpected(db_error("insert history", done.error()));
  return conn_.last_insert_rowid();
}

Result<void> HistoryDb::clear_history() {
  if (auto r = conn_.execute("DELETE FROM history"); !r)
    return std::unexpected(db_error("clear history", r.error()));
  return {};
}

}  // namespace quorix_core::history
