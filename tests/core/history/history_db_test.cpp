#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/history/json.hpp"
#include "tests/core/history/history_fixture.hpp"

namespace {

using quorix_core::history::HistoryDb;
using quorix_core::sqlite::Connection;
using namespace quorix_test;

// The tables as an early build wrote them, before any learning weights existed.
constexpr const char* kVersionZeroSchema = R"sql(
CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL, mode TEXT NOT NULL DEFAULT 'transcript', asr_text TEXT NOT NULL,
  refined_text TEXT NOT NULL, edited_text TEXT, has_reverted_ai INTEGER NOT NULL DEFAULT 0,
  detected_language TEXT, char_count INTEGER NOT NULL, word_count INTEGER NOT NULL,
  focused_app_name TEXT, focused_app_bundle_id TEXT, focused_window_title TEXT, audio_path TEXT,
  context_json TEXT, app_version TEXT);
CREATE TABLE dictionary (id INTEGER PRIMARY KEY AUTOINCREMENT, term TEXT NOT NULL UNIQUE, category TEXT,
  created_at INTEGER NOT NULL);
CREATE TABLE edit_tracks (id INTEGER PRIMARY KEY AUTOINCREMENT, history_id INTEGER REFERENCES history(id),
  trigger_type TEXT NOT NULL, original_text TEXT NOT NULL, edited_text TEXT NOT NULL,
  is_large_modify INTEGER NOT NULL DEFAULT 0, added_count INTEGER NOT NULL DEFAULT 0,
  removed_count INTEGER NOT NULL DEFAULT 0, tracked_at INTEGER NOT NULL);
CREATE TABLE word_effectiveness (word TEXT NOT NULL, source TEXT NOT NULL DEFAULT 'dictionary',
  times_helped INTEGER NOT NULL DEFAULT 0, times_harmed INTEGER NOT NULL DEFAULT 0, last_used_at INTEGER,
  PRIMARY KEY (word, source));
CREATE TABLE schema_version (version INTEGER NOT NULL);
CREATE TABLE subagent_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at INTEGER NOT NULL,
  finished_at INTEGER, task TEXT NOT NULL, status TEXT NOT NULL, rounds INTEGER, skills TEXT,
  summary TEXT, error TEXT);
)sql";

// What migration 1 added; a file with these and the version row 1 is a version-1 file.
constexpr const char* kVersionOneAdditions = R"sql(
ALTER TABLE edit_tracks ADD COLUMN weight REAL NOT NULL DEFAULT 1.0;
ALTER TABLE edit_tracks ADD COLUMN last_used_at INTEGER;
ALTER TABLE edit_tracks ADD COLUMN use_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE dictionary ADD COLUMN weight REAL NOT NULL DEFAULT 1.0;
ALTER TABLE dictionary ADD COLUMN last_used_at INTEGER;
ALTER TABLE dictionary ADD COLUMN use_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE word_effectiveness ADD COLUMN weight REAL NOT NULL DEFAULT 1.0;
)sql";

const std::vector<std::int64_t> kAllVersions = {1, 2, 3, 4, 5, 6};

const std::vector<std::string> kHistoryColumns = {"id",
                                                  "timestamp",
                                                  "duration_ms",
                                                  "mode",
                                                  "asr_text",
                                                  "refined_text",
                                                  "edited_text",
                                                  "has_reverted_ai",
                                                  "detected_language",
                                                  "char_count",
                                                  "word_count",
                                                  "focused_app_name",
                                                  "focused_app_bundle_id",
                                                  "focused_window_title",
                                                  "audio_path",
                                                  "context_json",
                                                  "app_version",
                                                  "error_message"};

class HistoryFileTest : public TempHomeTest {
 protected:
  std::filesystem::path path() const { return home() / "history.db"; }
  // Builds a file by hand, as an earlier build of the system left it.
  void write_file(const std::string& batch) {
    auto conn = Connection::open(path());
    ASSERT_TRUE(conn);
    auto r = conn->exec(batch);
    ASSERT_TRUE(r) << r.error().message;
  }
  Connection raw() { return std::move(Connection::open(path()).value()); }
};

TEST_F(HistoryFileTest, NewFileGetsEveryVersionColumnAndIndexInAPrivateFolder) {
  const auto file = data_dir() / "history.db";
  auto db = HistoryDb::open(file);
  ASSERT_TRUE(db) << db.error().message();
  auto& c = db->connection();

  EXPECT_EQ(int_column(c, "SELECT version FROM schema_version ORDER BY rowid"), kAllVersions);
  EXPECT_EQ(table_columns(c, "history"), kHistoryColumns);
  EXPECT_EQ(table_columns(c, "dictionary"),
            (std::vector<std::string>{"id", "term", "category", "created_at", "weight", "last_used_at",
                                      "use_count"}));
  EXPECT_EQ(table_columns(c, "edit_tracks"),
            (std::vector<std::string>{"id", "history_id", "trigger_type", "original_text", "edited_text",
                                      "is_large_modify", "added_count", "removed_count", "tracked_at",
                                      "weight", "last_used_at", "use_count"}));
  EXPECT_EQ(
      table_columns(c, "word_effectiveness"),
      (std::vector<std::string>{"word", "source", "times_helped", "times_harmed", "last_used_at", "weight"}));
  EXPECT_EQ(table_columns(c, "subagent_runs"),
            (std::vector<std::string>{"id", "started_at", "finished_at", "task", "status", "rounds", "skills",
                                      "summary", "error", "delivered_at"}));
  auto indexes =
      c.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name");
  std::vector<std::string> names;
  while (indexes->step().value()) names.push_back(indexes->text(0).value());
  EXPECT_EQ(names, (std::vector<std::string>{"idx_dictionary_weight", "idx_edit_tracks_weight",
                                             "idx_history_app", "idx_history_app_usage", "idx_history_edited",
                                             "idx_history_edits", "idx_history_language", "idx_history_mode",
                                             "idx_history_reverted", "idx_history_stats",
                                             "idx_history_timestamp", "idx_subagent_runs_started"}));

  auto mode = c.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode->step().value());
  EXPECT_EQ(mode->text(0).value(), "wal");
  EXPECT_EQ(int_column(c, "PRAGMA busy_timeout"), (std::vector<std::int64_t>{5000}));

  struct stat st {};
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The number of commits in a write-ahead log: frames whose header carries the database size
// after the commit (every other frame carries 0).
int wal_commits(const std::filesystem::path& wal) {
  std::ifstream in(wal, std::ios::binary);
  auto be32 = [](const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  };
  unsigned char header[32];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
  const std::uint32_t page_size = be32(header + 8);
  std::vector<unsigned char> frame(24 + page_size);
  int commits = 0;
  while (in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()))) {
    if (be32(frame.data() + 4) != 0) ++commits;
  }
  return commits;
}

TEST_F(HistoryFileTest, NewFileIsCreatedAndMigratedInOneCommit) {
  auto db = HistoryDb::open(path());
  ASSERT_TRUE(db) << db.error().message();
  // Still open, so nothing was checkpointed out of the log yet.
  EXPECT_EQ(wal_commits(home() / "history.db-wal"), 1);
  EXPECT_EQ(int_column(db->connection(), "SELECT version FROM schema_version ORDER BY rowid"), kAllVersions);
}

TEST_F(HistoryFileTest, VersionZeroFileMigratesKeepsRowsAndHalvesOldEdits) {
  const auto now = unix_now();
  write_file(
      std::string(kVersionZeroSchema) +
      "INSERT INTO history (timestamp, duration_ms, asr_text, refined_text, char_count, word_count) "
      "VALUES (100, 2000, 'a', 'b', 1, 1);"
      "INSERT INTO edit_tracks (history_id, trigger_type, original_text, edited_text, tracked_at) VALUES "
      "(1, 'word_correction', 'x', 'old', " +
      std::to_string(now - 91 * kDay) +
      "),"
      "(1, 'word_correction', 'x', 'recent', " +
      std::to_string(now - 89 * kDay) + ");");
  auto db = HistoryDb::open(path());
  ASSERT_TRUE(db) << db.error().message();
  auto& c = db->connection();
  EXPECT_EQ(int_column(c, "SELECT version FROM schema_version ORDER BY rowid"), kAllVersions);
  EXPECT_EQ(table_columns(c, "history"), kHistoryColumns);
  EXPECT_DOUBLE_EQ(real_value(c, "SELECT weight FROM edit_tracks WHERE edited_text = 'old'"), 0.5);
  EXPECT_DOUBLE_EQ(real_value(c, "SELECT weight FROM edit_tracks WHERE edited_text = 'recent'"), 1.0);
  auto kept = db->get_history_record(1);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->refined_text, "b");
}

TEST_F(HistoryFileTest, VersionOneFileGetsTheLaterColumnsAndKeepsItsRows) {
  const auto old = unix_now() - 200 * kDay;
  write_file(std::string(kVersionZeroSchema) + kVersionOneAdditions +
             "INSERT INTO schema_version (version) VALUES (1);"
             "INSERT INTO history (timestamp, duration_ms, asr_text, refined_text, char_count, word_count) "
             "VALUES (100, 2000, 'a', 'b', 1, 1);"
             "INSERT INTO dictionary (term, created_at, weight) VALUES ('Quorix', 5, 0.7);"
             "INSERT INTO edit_tracks (history_id, trigger_type, original_text, edited_text, tracked_at) "
             "VALUES (1, 'word_correction', 'x', 'y', " +
             std::to_string(old) + ");");
  auto db = HistoryDb::open(path());
  ASSERT_TRUE(db) << db.error().message();
  auto& c = db->connection();
  EXPECT_EQ(int_column(c, "SELECT version FROM schema_version ORDER BY rowid"), kAllVersions);
  EXPECT_EQ(table_columns(c, "history").back(), "error_message");
  EXPECT_EQ(table_columns(c, "subagent_runs").back(), "delivered_at");
  EXPECT_DOUBLE_EQ(real_value(c, "SELECT weight FROM dictionary WHERE term = 'Quorix'"), 0.7);
  // Migration 1 does not run again, so the old edit keeps its weight.
  EXPECT_DOUBLE_EQ(real_value(c, "SELECT weight FROM edit_tracks"), 1.0);
  EXPECT_EQ(db->count_history({}).value(), 1);
  // New rows take the new column.
  quorix_core::history::NewHistoryRecord r;
  r.mode = "m";
  r.error_message = "boom";
  ASSERT_TRUE(db->insert_history(r));
}

TEST_F(HistoryFileTest, VersionOneFileThatAlreadyHasTheErrorColumnOnlyRecordsVersionTwo) {
  write_file(std::string(kVersionZeroSchema) + kVersionOneAdditions +
             "ALTER TABLE history ADD COLUMN error_message TEXT;"
             "INSERT INTO schema_version (version) VALUES (1);");
  auto db = HistoryDb::open(path());
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(int_column(db->connection(), "SELECT version FROM schema_version ORDER BY rowid"), kAllVersions);
  EXPECT_EQ(table_columns(db->connection(), "history"), kHistoryColumns);
}

TEST_F(HistoryFileTest, CurrentFileRunsNoMigration) {
  {
    auto db = HistoryDb::open(path());
    ASSERT_TRUE(db);
    // An old edit at full weight: a second run of migration 1 would halve it.
    ASSERT_TRUE(db->connection().exec(
        "INSERT INTO edit_tracks (history_id, trigger_type, original_text, edited_text, tracked_at) "
        "VALUES (1, 't', 'a', 'b', 0)"));
  }
  auto db = HistoryDb::open(path());
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(int_column(db->connection(), "SELECT version FROM schema_version ORDER BY rowid"), kAllVersions);
  EXPECT_DOUBLE_EQ(real_value(db->connection(), "SELECT weight FROM edit_tracks"), 1.0);
}

TEST_F(HistoryFileTest, LearningColumnsWithoutVersionRowsFailToOpen) {
  write_file(std::string(kVersionZeroSchema) + kVersionOneAdditions);
  auto db = HistoryDb::open(path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "database error: migrate v1: duplicate column name: weight");
}

TEST_F(HistoryFileTest, FailedMigrationStepLeavesTheFileOpenable) {
  // The decay update fails after the step's ALTERs ran; they must be undone with it.
  write_file(std::string(kVersionZeroSchema) +
             "INSERT INTO edit_tracks (history_id, trigger_type, original_text, edited_text, tracked_at) "
             "VALUES (1, 't', 'a', 'b', 0);"
             "CREATE TRIGGER refuse BEFORE UPDATE ON edit_tracks BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto failed = HistoryDb::open(path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "database error: migrate v1 decay: refused");
  {
    auto c = raw();
    EXPECT_EQ(table_columns(c, "dictionary"),
              (std::vector<std::string>{"id", "term", "category", "created_at"}));
    EXPECT_TRUE(int_column(c, "SELECT version FROM schema_version").empty());
    ASSERT_TRUE(c.exec("DROP TRIGGER refuse"));
  }
  auto db = HistoryDb::open(path());
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(int_column(db->connection(), "SELECT version FROM schema_version ORDER BY rowid"), kAllVersions);
  EXPECT_DOUBLE_EQ(real_value(db->connection(), "SELECT weight FROM edit_tracks"), 0.5);
}

TEST_F(HistoryFileTest, LaterStepFailureKeepsTheEarlierSteps) {
  write_file(std::string(kVersionZeroSchema) +
             "CREATE TRIGGER refuse BEFORE INSERT ON schema_version WHEN NEW.version = 2 "
             "BEGIN SELECT RAISE(ABORT, 'no v2'); END;");
  auto failed = HistoryDb::open(path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "database error: migrate v2 record: no v2");
  {
    auto c = raw();
    EXPECT_EQ(int_column(c, "SELECT version FROM schema_version"), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(table_columns(c, "history").back(), "app_version");  // the v2 column went with its step
    ASSERT_TRUE(c.exec("DROP TRIGGER refuse"));
  }
  auto db = HistoryDb::open(path());
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(int_column(db->connection(), "SELECT version FROM schema_version ORDER BY rowid"), kAllVersions);
}

TEST_F(HistoryFileTest, OpenErrorsNameThePathAndStep) {
  auto in_missing = HistoryDb::open(home() / "a" / "b" / "history.db");
  ASSERT_FALSE(in_missing);
  EXPECT_EQ(in_missing.error().message(), "database error: open " +
                                              (home() / "a" / "b" / "history.db").string() +
                                              ": unable to open database file");

  std::ofstream(path()) << "this is not a database file, just some text that fills a header";
  auto garbage = HistoryDb::open(path());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "database error: set pragmas: file is not a database");
}

TEST_F(HistoryTest, InsertStoresNullsAndIdsAreNeverReused) {
  const auto first = add(10, "one");
  quorix_core::history::NewHistoryRecord bare;
  bare.timestamp = 11;
  bare.mode = "transcript";
  const auto second = db().insert_history(bare).value();
  EXPECT_GT(second, first);
  auto stmt = sql().prepare(
      "SELECT edited_text, has_reverted_ai, detected_language, focused_app_name, focused_app_bundle_id, "
      "focused_window_title, audio_path, context_json, app_version, error_message FROM history WHERE id = "
      "?1");
  ASSERT_TRUE(stmt->bind_int64(1, second));
  ASSERT_TRUE(stmt->step().value());
  for (int col : {0, 2, 3, 4, 5, 6, 7, 8, 9})
    EXPECT_EQ(stmt->column_type(col), quorix_core::sqlite::ColumnType::Null) << col;
  EXPECT_EQ(stmt->int64(1).value(), 0);

  ASSERT_TRUE(db().delete_history(second));
  ASSERT_TRUE(db().clear_history());
  EXPECT_EQ(db().count_history({}).value(), 0);
  EXPECT_GT(add(12, "three"), second);
}

TEST_F(HistoryTest, ReconnectKeepsTheOldConnectionWhenTheNewOneFails) {
  add(1, "before");
  ASSERT_TRUE(db().reconnect());
  add(2, "after reconnect");
  EXPECT_EQ(db().count_history({}).value(), 2);

  // The folder moves away with the open connection's files, and the path now names a
  // file that is not a database.
  std::filesystem::rename(data_dir(), home() / "moved");
  std::filesystem::create_directory(data_dir());
  std::ofstream(db_path()) << "this is not a database file, just some text that fills a header";
  auto r = db().reconnect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database error: reconnect pragmas: file is not a database");
  add(3, "still works");
  EXPECT_EQ(db().count_history({}).value(), 3);

  std::filesystem::remove(db_path());
  std::filesystem::create_directory(db_path());
  r = db().reconnect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "database error: reconnect " + db_path().string() + ": unable to open database file");
  EXPECT_EQ(db().count_history({}).value(), 3);
}

// Every read the store offers, over one file, as text to compare.
std::string every_result(HistoryDb& db, std::int64_t t0) {
  using quorix_core::history::HistoryQuery;
  nlohmann::ordered_json out;
  HistoryQuery all;
  all.limit = -1;
  out["all"] = db.query_history(all).value();
  HistoryQuery page;
  page.app_filter = "com.b";
  page.date_from = t0 + kDay;
  page.offset = 2;
  page.limit = 10;
  out["page"] = db.query_history(page).value();
  out["count"] = db.count_history(page).value();
  HistoryQuery search;
  search.search = "7";
  search.mode_filter = "translate";
  search.limit = 50;
  out["search"] = db.query_history(search).value();
  out["apps"] = db.get_distinct_apps().value();
  out["modes"] = db.get_distinct_modes().value();
  out["stats"] = db.aggregate_stats(std::nullopt, std::nullopt).value();
  out["ranged stats"] = db.aggregate_stats(t0 + 2 * kDay, t0 + 5 * kDay).value();
  out["edits"] = nlohmann::ordered_json::array();
  const auto edits = db.query_recent_user_edits(10, 3).value();
  for (const auto& p : edits) out["edits"].push_back({p.refined_text, p.edited_text, p.score});
  out["dictionary"] = db.get_dictionary_entries().value();
  return out.dump(1);
}

// The indexes of versions 4 to 6 serve the dictation start and the statistics; they must not
// change a single result, and a file of version 3 (as an earlier release left it) must reach the
// current version with all its rows.
TEST_F(HistoryTest, VersionThreeFileMigratesToTheCurrentVersionWithTheSameResults) {
  // Distinct timestamps, since rows of equal time may come in either order; the edited rows lie
  // in the future so their example scores do not move while the test runs.
  const std::int64_t t0 = unix_now() - 6 * kDay;
  const char* modes[] = {"transcript", "translate", "polish"};
  for (int i = 0; i < 300; ++i) {
    const std::int64_t ts = t0 + i * 3517;
    std::optional<std::string> bundle;
    if (i % 7 != 0) bundle = i % 5 == 0 ? "com.b" : "com.app" + std::to_string(i % 4);
    const auto id = add(ts, "refined " + std::to_string(i % 40), modes[i % 3], bundle, i % 9, 500 + i,
                        "asr " + std::to_string(i));
    if (bundle == "com.b" && i % 2 == 0)
      exec("UPDATE history SET focused_app_name = 'B renamed' WHERE id = " + std::to_string(id));
    if (i % 11 == 0) exec("UPDATE history SET detected_language = 'de' WHERE id = " + std::to_string(id));
    if (ts > unix_now() + 60) {
      const std::string edited[] = {"fixed " + std::to_string(i % 6), "",
                                    "refined " + std::to_string(i % 40)};
      ASSERT_TRUE(db().update_edited_text(id, edited[i % 3 == 2 ? (i % 2 ? 1 : 2) : 0], i % 4 == 0));
    }
  }
  for (int t = 0; t < 30; ++t)
    ASSERT_TRUE(db().add_dictionary_entry("term" + std::to_string(t),
                                          t % 3 ? std::nullopt : std::optional<std::string>("auto_llm")));
  const std::vector<std::string> used = {"term4", "term8", "term9"};
  ASSERT_TRUE(db().update_dictionary_usage(used));
  // Terms, like the edited rows, lie a day ahead: their weights decay with age, and the test may
  // cross a second boundary between the reads it compares.
  exec("UPDATE dictionary SET created_at = created_at + 86400, last_used_at = last_used_at + 86400");

  const std::string indexed = every_result(db(), t0);
  ASSERT_NE(indexed.find("B renamed"), std::string::npos);
  ASSERT_NE(indexed.find("fixed 4"), std::string::npos);

  // Back to version 3: without the new indexes, the reads take the plans they took before.
  exec(
      "DROP INDEX idx_history_edits; DROP INDEX idx_history_app_usage; DROP INDEX idx_history_stats; "
      "DROP INDEX idx_history_language; DROP INDEX idx_history_edited; DROP INDEX idx_history_reverted; "
      "DELETE FROM schema_version WHERE version >= 4;");
  EXPECT_EQ(every_result(db(), t0), indexed);

  db_.reset();
  auto migrated = HistoryDb::open(db_path());
  ASSERT_TRUE(migrated) << migrated.error().message();
  db_.emplace(std::move(*migrated));
  EXPECT_EQ(int_column(sql(), "SELECT version FROM schema_version ORDER BY rowid"), kAllVersions);
  EXPECT_EQ(int_column(sql(),
                       "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_history_edits', "
                       "'idx_history_app_usage', 'idx_history_stats', 'idx_history_language', "
                       "'idx_history_edited', 'idx_history_reverted')"),
            (std::vector<std::int64_t>{6}));
  EXPECT_EQ(db().count_history({}).value(), 300);
  EXPECT_EQ(every_result(db(), t0), indexed);
}

}  // namespace
