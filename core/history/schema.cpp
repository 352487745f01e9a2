#include "core/history/schema.hpp"

#include <string>

#include "core/history/clock.hpp"
#include "core/history/db_error.hpp"
#include "core/sqlite/transaction.hpp"

namespace quorix_core::history {

const std::string_view kCreateSchema = R"sql(
CREATE TABLE IF NOT EXISTS history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL,
    mode TEXT NOT NULL DEFAULT 'transcript',
    asr_text TEXT NOT NULL,
    refined_text TEXT NOT NULL,
    edited_text TEXT,
    has_reverted_ai INTEGER NOT NULL DEFAULT 0,
    detected_language TEXT,
    char_count INTEGER NOT NULL,
    word_count INTEGER NOT NULL,
    focused_app_name TEXT,
    focused_app_bundle_id TEXT,
    focused_window_title TEXT,
    audio_path TEXT,
    context_json TEXT,
    app_version TEXT,
    error_message TEXT
);
CREATE INDEX IF NOT EXISTS idx_history_timestamp ON history(timestamp);
CREATE INDEX IF NOT EXISTS idx_history_app ON history(focused_app_bundle_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_history_mode ON history(mode, timestamp);
CREATE TABLE IF NOT EXISTS dictionary (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    term TEXT NOT NULL UNIQUE,
    category TEXT,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS edit_tracks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    history_id INTEGER REFERENCES history(id),
    trigger_type TEXT NOT NULL,
    original_text TEXT NOT NULL,
    edited_text TEXT NOT NULL,
    is_large_modify INTEGER NOT NULL DEFAULT 0,
    added_count INTEGER NOT NULL DEFAULT 0,
    removed_count INTEGER NOT NULL DEFAULT 0,
    tracked_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS word_effectiveness (
    word TEXT NOT NULL,
    source TEXT NOT NULL DEFAULT 'dictionary',
    times_helped INTEGER NOT NULL DEFAULT 0,
    times_harmed INTEGER NOT NULL DEFAULT 0,
    last_used_at INTEGER,
    PRIMARY KEY (word, source)
);
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS subagent_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    started_at INTEGER NOT NULL,
    finished_at INTEGER,
    task TEXT NOT NULL,
    status TEXT NOT NULL,
    rounds INTEGER,
    skills TEXT,
    summary TEXT,
    error TEXT,
    delivered_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_subagent_runs_started ON subagent_runs(started_at DESC);
)sql";

namespace {

constexpr std::string_view kMigrationV1 =
    "ALTER TABLE edit_tracks ADD COLUMN weight REAL NOT NULL DEFAULT 1.0;"
    "ALTER TABLE edit_tracks ADD COLUMN last_used_at INTEGER;"
    "ALTER TABLE edit_tracks ADD COLUMN use_count INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE dictionary ADD COLUMN weight REAL NOT NULL DEFAULT 1.0;"
    "ALTER TABLE dictionary ADD COLUMN last_used_at INTEGER;"
    "ALTER TABLE dictionary ADD COLUMN use_count INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE word_effectiveness ADD COLUMN weight REAL NOT NULL DEFAULT 1.0;"
    "CREATE INDEX IF NOT EXISTS idx_edit_tracks_weight ON edit_tracks(weight);"
    "CREATE INDEX IF NOT EXISTS idx_dictionary_weight ON dictionary(weight);"
    "INSERT INTO schema_version (version) VALUES (1);";

// Edits older than this were halved once when the learning weights were introduced.
constexpr std::int64_t kOldEditAge = 90 * 86400;

using Step = std::expected<void, errors::QuorixError>;

Step migrate_v1(sqlite::Connection& conn) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(db_error("migrate v1", tx.error()));
  if (auto r = conn.exec(kMigrationV1); !r) return std::unexpected(db_error("migrate v1", r.error()));
  const sqlite::Value cutoff[] = {now_seconds() - kOldEditAge};
  if (auto r = conn.execute("UPDATE edit_tracks SET weight = 0.5 WHERE tracked_at < ?1", cutoff); !r)
    return std::unexpected(db_error("migrate v1 decay", r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(db_error("migrate v1", r.error()));
  return {};
}

bool has_column(sqlite::Connection& conn, std::string_view table_info_query) {
  auto stmt = conn.prepare(table_info_query);
  if (!stmt) return false;
  auto row = stmt->step();
  return row && *row;
}

// Migrations 2 and 3 add one column unless an earlier build created it, then record the version.
Step add_column_step(sqlite::Connection& conn, std::string_view step, std::string_view record_step,
                     std::string_view probe, std::string_view alter, std::string_view record) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(db_error(step, tx.error()));
  if (!has_column(conn, probe)) {
    if (auto r = conn.exec(alter); !r) return std::unexpected(db_error(step, r.error()));
  }
  if (auto r = conn.execute(record); !r) return std::unexpected(db_error(record_step, r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(record_step, r.error()));
  return {};
}

Step migrate_v2(sqlite::Connection& conn) {
  return add_column_step(conn, "migrate v2", "migrate v2 record",
                         "SELECT 1 FROM pragma_table_info('history') WHERE name = 'error_message'",
                         "ALTER TABLE history ADD COLUMN error_message TEXT;",
                         "INSERT INTO schema_version (version) VALUES (2)");
}

Step migrate_v3(sqlite::Connection& conn) {
  return add_column_step(conn, "migrate v3", "migrate v3 record",
                         "SELECT 1 FROM pragma_table_info('subagent_runs') WHERE name = 'delivered_at'",
                         "ALTER TABLE subagent_runs ADD COLUMN delivered_at INTEGER;",
                         "INSERT INTO schema_version (version) VALUES (3)");
}

// Indexes for the reads that run on every dictation start and statistics call; they change
// no result, only how much of the file those reads visit (a row of the table carries both
// texts and the context, an entry of these indexes a few numbers).
//  - idx_history_edits: the edited rows alone, in the grouping order of the correction
//    examples, so a dictation start reads a few grouped entries instead of sorting the table.
//  - idx_history_app_usage: everything the per-application statistics read, so the grouping
//    walks one index and never fetches a row.
//  - idx_history_usage: every column the range-filtered totals, days, hours and edit counts read.
//  - idx_history_language: the languages already grouped, with what they sum.
constexpr std::string_view kMigrationV4 =
    "CREATE INDEX IF NOT EXISTS idx_history_edits ON history(refined_text, edited_text, timestamp) "
    "WHERE edited_text IS NOT NULL AND edited_text != '' AND edited_text != refined_text;"
    "CREATE INDEX IF NOT EXISTS idx_history_app_usage ON history(focused_app_bundle_id, timestamp, "
    "focused_app_name, char_count, word_count, duration_ms);"
    "CREATE INDEX IF NOT EXISTS idx_history_usage ON history(timestamp, duration_ms, char_count, word_count, "
    "has_reverted_ai, edited_text);"
    "CREATE INDEX IF NOT EXISTS idx_history_language ON history(detected_language, timestamp, char_count, "
    "word_count);"
    "INSERT INTO schema_version (version) VALUES (4);";

// Migrations 4 to 6 run one batch of statements, the version record included, as one transaction.
Step batch_step(sqlite::Connection& conn, std::string_view step, std::string_view batch) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(db_error(step, tx.error()));
  if (auto r = conn.exec(batch); !r) return std::unexpected(db_error(step, r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(step, r.error()));
  return {};
}

Step migrate_v4(sqlite::Connection& conn) { return batch_step(conn, "migrate v4", kMigrationV4); }

// The statistics read every column they group or sum from one index in time order; this one
// replaces idx_history_usage, adding the mode, language and application columns.
constexpr std::string_view kMigrationV5 =
    "DROP INDEX IF EXISTS idx_history_usage;"
    "CREATE INDEX IF NOT EXISTS idx_history_stats ON history(timestamp, duration_ms, char_count, word_count, "
    "has_reverted_ai, edited_text, mode, detected_language, focused_app_bundle_id, focused_app_name);"
    "INSERT INTO schema_version (version) VALUES (5);";

Step migrate_v5(sqlite::Connection& conn) { return batch_step(conn, "migrate v5", kMigrationV5); }

// The edited and the reverted rows alone, for the statistics' edit counts: a count over a range
// reads these few entries instead of every row. Each holds the column its condition tests, so
// the count never visits the table.
constexpr std::string_view kMigrationV6 =
    "CREATE INDEX IF NOT EXISTS idx_history_edited ON history(timestamp, edited_text) "
    "WHERE edited_text IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS idx_history_reverted ON history(timestamp, has_reverted_ai) "
    "WHERE has_reverted_ai = 1;"
    "INSERT INTO schema_version (version) VALUES (6);";

Step migrate_v6(sqlite::Connection& conn) { return batch_step(conn, "migrate v6", kMigrationV6); }

}  // namespace

std::int64_t read_schema_version(sqlite::Connection& conn) {
  auto row = sqlite::query_int64_row(conn, "SELECT COALESCE(MAX(version), 0) FROM schema_version", {}, 1);
  return row ? (*row)[0] : 0;
}

std::expected<void, errors::QuorixError> migrate(sqlite::Connection& conn, std::int64_t from) {
  if (from < 1) {
    if (auto r = migrate_v1(conn); !r) return r;
  }
  if (from < 2) {
    if (auto r = migrate_v2(conn); !r) return r;
  }
  if (from < 3) {
    if (auto r = migrate_v3(conn); !r) return r;
  }
  if (from < 4) {
    if (auto r = migrate_v4(conn); !r) return r;
  }
  if (from < 5) {
    if (auto r = migrate_v5(conn); !r) return r;
  }
  if (from < 6) {
    if (auto r = migrate_v6(conn); !r) return r;
  }
  return {};
}

}  // namespace quorix_core::history
