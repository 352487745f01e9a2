#include "core/bram_history/bram_history.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/runtime/agent_home.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/logging.hpp"
#include "core/sqlite/statement.hpp"
#include "core/serde/serde.hpp"
#include "core/text/unicode.hpp"
#include "core/text/words.hpp"

namespace quorix_core::bram_history {

namespace {

using errors::QuorixError;
using sqlite::Value;

constexpr std::string_view kBramHistoryLog = "quorix_core::bram_history";

constexpr std::string_view kCreateTables = R"sql(
CREATE TABLE IF NOT EXISTS bram_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL UNIQUE,
    title TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS bram_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL DEFAULT '',
    msg_id TEXT NOT NULL UNIQUE,
    role TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    state TEXT NOT NULL,
    text TEXT NOT NULL DEFAULT '',
    payload TEXT NOT NULL
);
)sql";

constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_bram_messages_session ON bram_messages(session_id, id)";

constexpr std::string_view kEnsureSession =
    "INSERT OR IGNORE INTO bram_sessions (session_id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4)";

constexpr std::string_view kSessionColumns =
    "SELECT s.session_id, s.title, s.created_at, s.updated_at, "
    "(SELECT COUNT(*) FROM bram_messages m WHERE m.session_id = s.session_id) "
    "FROM bram_sessions s "
    "WHERE EXISTS (SELECT 1 FROM bram_messages m WHERE m.session_id = s.session_id)";

QuorixError step_error(std::string_view step, std::string_view cause) {
  std::string detail(step);
  detail += ": ";
  detail += cause;
  return QuorixError::database(std::move(detail));
}
QuorixError step_error(std::string_view step, const sqlite::Error& e) { return step_error(step, e.message); }

// Whole seconds of the process clock; 0 before the epoch.
std::int64_t clock_seconds() {
  auto since = runtime::clock().wall_now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return std::max<std::int64_t>(secs, 0);
}

std::once_flag& init_flag_storage(bool reset = false) {
  static std::once_flag* flag = new std::once_flag;
  if (reset) {
    delete flag;
    flag = new std::once_flag;
  }
  return *flag;
}

std::filesystem::path& stored_path() {
  static std::filesystem::path path;
  return path;
}

// The path after the one initialisation of the process (failed or not).
const std::filesystem::path& ensure_db() {
  std::call_once(init_flag_storage(), [] {
    auto path = db_path();
    if (auto r = BramHistoryDb::init(path); !r)
      runtime::log::error(kBramHistoryLog, "bram_history init failed: {}", r.error().message());
    stored_path() = std::move(path);
  });
  return stored_path();
}

Result<BramHistoryDb> connect() { return BramHistoryDb::open(ensure_db()); }

Result<bool> column_exists(sqlite::Connection& conn, std::string_view column) {
  constexpr std::string_view kTable = "bram_messages";
  auto stmt = conn.prepare("PRAGMA table_info(bram_messages)");
  if (!stmt) return std::unexpected(step_error(fmt::format("pragma table_info {}", kTable), stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(step_error(fmt::format("col name {}", kTable), row.error()));
    if (!*row) return false;
    auto name = stmt->text(1);
    if (!name) return std::unexpected(step_error(fmt::format("col name {}", kTable), name.error()));
    if (*name == column) return true;
  }
}

// Prepares, binds and collects every row with `read`, each failure under its step text.
template <typename T, typename Read>
Result<std::vector<T>> collect(sqlite::Connection& conn, std::string_view sql, std::span<const Value> params,
                               std::string_view what, Read read) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(step_error(fmt::format("prepare {}", what), stmt.error()));
  if (auto b = stmt->bind_all(params); !b)
    return std::unexpected(step_error(fmt::format("query {}", what), b.error()));
  std::vector<T> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(step_error(fmt::format("collect {}", what), row.error()));
    if (!*row) break;
    auto item = read(*stmt);
    if (!item) return std::unexpected(step_error(fmt::format("collect {}", what), item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

std::expected<BramSessionRecord, sqlite::Error> map_session_row(const sqlite::Statement& s) {
  auto id = s.text(0);
  if (!id) return std::unexpected(id.error());
  auto title = s.optional_text(1);
  if (!title) return std::unexpected(title.error());
  auto created = s.int64(2);
  if (!created) return std::unexpected(created.error());
  auto updated = s.int64(3);
  if (!updated) return std::unexpected(updated.error());
  auto count = s.int64(4);
  if (!count) return std::unexpected(count.error());
  return BramSessionRecord{std::move(*id), std::move(*title), *created, *updated, *count};
}

std::expected<BramMessageRecord, sqlite::Error> map_message_row(const sqlite::Statement& s) {
  BramMessageRecord r;
  std::expected<void, sqlite::Error> ok;
  auto read_text = [&](int col, std::string& out) {
    if (!ok) return;
    auto t = s.text(col);
    if (t)
      out = std::move(*t);
    else
      ok = std::unexpected(t.error());
  };
  auto read_int = [&](int col, std::int64_t& out) {
    if (!ok) return;
    auto v = s.int64(col);
    if (v)
      out = *v;
    else
      ok = std::unexpected(v.error());
  };
  std::string payload;
  read_int(0, r.id);
  read_text(1, r.session_id);
  read_text(2, r.msg_id);
  read_text(3, r.role);
  read_int(4, r.created_at);
  read_text(5, r.state);
  read_text(6, r.text);
  read_text(7, payload);
  if (!ok) return std::unexpected(ok.error());
  // A payload that is not JSON reads as null rather than failing the whole page.
  r.payload = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (r.payload.is_discarded()) r.payload = nullptr;
  return r;
}

Result<std::vector<BramSessionRecord>> sessions_where(std::string_view extra, std::span<const Value> params,
                                                      std::string_view what) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  std::string sql(kSessionColumns);
  sql += extra;
  sql += " ORDER BY s.updated_at DESC, s.id DESC";
  return collect<BramSessionRecord>(db->connection(), sql, params, what, map_session_row);
}

// One statement on a fresh connection.
Result<void> run_one(std::string_view sql, std::span<const Value> params, std::string_view step) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  if (auto r = db->connection().execute(sql, params); !r) return std::unexpected(step_error(step, r.error()));
  return {};
}

}  // namespace

std::filesystem::path db_path() { return runtime::quorix_root_dir() / "bram_history.db"; }

std::string truncate_title(std::string_view text) {
  std::string flat(text::trim(text));
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  return util::truncate_chars(flat, 30);
}

Result<BramHistoryDb> BramHistoryDb::open(const std::filesystem::path& path) {
  auto conn = sqlite::Connection::open(path);
  if (!conn) return std::unexpected(step_error("open bram_history db", conn.error()));
  // The default rollback journal stays: no journal mode is set on this file.
  if (auto r = conn->exec("PRAGMA busy_timeout=5000;"); !r)
    return std::unexpected(step_error("open bram_history db", r.error()));
  return BramHistoryDb(std::move(*conn));
}

Result<void> BramHistoryDb::init(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(step_error("create bram_history dir", runtime::os_error_text(ec)));
  }
  auto db = open(path);
  if (!db) return std::unexpected(db.error());
  if (auto r = db->conn_.exec(kCreateTables); !r)
    return std::unexpected(step_error("init bram schema", r.error()));
  if (auto r = db->migrate_legacy(); !r) return r;
  if (auto r = db->conn_.exec(kCreateIndex); !r)
    return std::unexpected(step_error("init bram index", r.error()));
  return {};
}

Result<void> BramHistoryDb::migrate_legacy() {
  auto has_session = column_exists(conn_, "session_id");
  if (!has_session) return std::unexpected(has_session.error());
  auto has_text = column_exists(conn_, "text");
  if (!has_text) return std::unexpected(has_text.error());
  if (!*has_session) {
    if (auto r = conn_.exec("ALTER TABLE bram_messages ADD COLUMN session_id TEXT NOT NULL DEFAULT ''"); !r)
      return std::unexpected(step_error("alter add session_id", r.error()));
  }
  if (!*has_text) {
    if (auto r = conn_.exec("ALTER TABLE bram_messages ADD COLUMN text TEXT NOT NULL DEFAULT ''"); !r)
      return std::unexpected(step_error("alter add text", r.error()));
  }
  auto orphans = sqlite::query_int64_row(
      conn_, "SELECT COUNT(*) FROM bram_messages WHERE session_id = '' OR session_id IS NULL", {}, 1);
  if (!orphans) return std::unexpected(step_error("count orphan bram messages", orphans.error()));
  if ((*orphans)[0] > 0) {
    const std::int64_t now = clock_seconds();
    const std::array<Value, 3> session{std::string(kLegacySessionId), std::string("历史对话"), now};
    if (auto r = conn_.execute("INSERT OR IGNORE INTO bram_sessions (session_id, title, created_at, "
                               "updated_at) VALUES (?1, ?2, ?3, ?3)",
                               session);
        !r)
      return std::unexpected(step_error("insert legacy session", r.error()));
    const std::array<Value, 1> id{std::string(kLegacySessionId)};
    if (auto r = conn_.execute(
            "UPDATE bram_messages SET session_id = ?1 WHERE session_id = '' OR session_id IS NULL", id);
        !r)
      return std::unexpected(step_error("backfill legacy session_id", r.error()));
  }
  return {};
}

Result<void> BramHistoryDb::upsert(const BramMessageRecord& record) {
  std::string payload;
  try {
    payload = record.payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(step_error("serialize bram payload", e.what()));
  }
  const std::int64_t opened_at = clock_seconds();
  const std::array<Value, 4> session{record.session_id, nullptr, opened_at, opened_at};
  if (auto r = conn_.execute(kEnsureSession, session); !r)
    return std::unexpected(step_error("ensure bram session", r.error()));
  const std::array<Value, 7> message{record.session_id, record.msg_id, record.role, record.created_at,
                                     record.state,      record.text,   payload};
  if (auto r = conn_.execute(
          "INSERT INTO bram_messages (session_id, msg_id, role, created_at, state, text, payload) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(msg_id) DO UPDATE SET "
          "session_id = excluded.session_id, role = excluded.role, created_at = excluded.created_at, "
          "state = excluded.state, text = excluded.text, payload = excluded.payload",
          message);
      !r)
    return std::unexpected(step_error("upsert bram message", r.error()));
  if (record.role == "user" && !text::trim(record.text).empty()) {
    const std::array<Value, 2> title{record.session_id, truncate_title(record.text)};
    if (auto r = conn_.execute(
            "UPDATE bram_sessions SET title = ?2 WHERE session_id = ?1 AND (title IS NULL OR title = '')",
            title);
        !r)
      return std::unexpected(step_error("auto-title bram session", r.error()));
  }
  const std::array<Value, 2> touch{record.session_id, std::max(record.created_at, clock_seconds())};
  if (auto r = conn_.execute(
          "UPDATE bram_sessions SET updated_at = ?2 WHERE session_id = ?1 AND updated_at < ?2", touch);
      !r)
    return std::unexpected(step_error("touch bram session", r.error()));
  return {};
}

Result<void> upsert(const BramMessageRecord& record) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  return db->upsert(record);
}

Result<std::vector<BramMessageRecord>> load(std::string_view session_id, std::int64_t limit,
                                            std::optional<Cursor> cursor) {
  limit = std::max<std::int64_t>(limit, 1);
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  constexpr std::string_view kSelect =
      "SELECT id, session_id, msg_id, role, created_at, state, text, payload FROM bram_messages WHERE "
      "session_id = ?1 ";
  Result<std::vector<BramMessageRecord>> rows;
  if (cursor) {
    const std::array<Value, 4> params{std::string(session_id), cursor->first, cursor->second, limit};
    rows = collect<BramMessageRecord>(db->connection(),
                                      std::string(kSelect) +
                                          "AND (created_at < ?2 OR (created_at = ?2 AND id < ?3)) ORDER BY "
                                          "created_at DESC, id DESC LIMIT ?4",
                                      params, "load bram", map_message_row);
  } else {
    const std::array<Value, 2> params{std::string(session_id), limit};
    rows = collect<BramMessageRecord>(db->connection(),
                                      std::string(kSelect) + "ORDER BY created_at DESC, id DESC LIMIT ?2",
                                      params, "load bram", map_message_row);
  }
  if (rows) std::reverse(rows->begin(), rows->end());
  return rows;
}

Result<std::vector<SessionTurn>> recent_turns(std::string_view session_id, std::int64_t limit) {
  limit = std::max<std::int64_t>(limit, 0);
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  const std::array<Value, 2> params{std::string(session_id), limit};
  auto rows = collect<SessionTurn>(
      db->connection(),
      "SELECT role, text FROM bram_messages WHERE session_id = ?1 AND text <> '' "
      "ORDER BY created_at DESC, id DESC LIMIT ?2",
      params, "recent turns", [](const sqlite::Statement& s) -> std::expected<SessionTurn, sqlite::Error> {
        auto role = s.text(0);
        if (!role) return std::unexpected(role.error());
        auto text = s.text(1);
        if (!text) return std::unexpected(text.error());
        return SessionTurn{std::move(*role), std::move(*text)};
      });
  if (rows) std::reverse(rows->begin(), rows->end());
  return rows;
}

Result<std::vector<BramSessionRecord>> list_sessions() { return sessions_where("", {}, "list sessions"); }

Result<std::vector<BramSessionRecord>> search_sessions(std::string_view query) {
  // The user's own "%" and "_" stay wildcards.
  const std::array<Value, 1> pattern{"%" + std::string(text::trim(query)) + "%"};
  return sessions_where(
      " AND (s.title LIKE ?1 OR EXISTS (SELECT 1 FROM bram_messages m WHERE m.session_id = s.session_id "
      "AND m.text LIKE ?1))",
      pattern, "search sessions");
}

Result<void> create_session(std::string_view session_id, std::optional<std::string> title) {
  const std::int64_t now = clock_seconds();
  const std::array<Value, 4> params{std::string(session_id), sqlite::to_value(title), now, now};
  return run_one(kEnsureSession, params, "create bram session");
}

Result<void> rename_session(std::string_view session_id, std::string_view title) {
  // Message times are milliseconds: a rename never moves a session below where its messages put it.
  const std::array<Value, 3> params{std::string(session_id), std::string(title), clock_seconds()};
  return run_one(
      "UPDATE bram_sessions SET title = ?2, updated_at = MAX(updated_at, ?3) WHERE session_id = ?1", params,
      "rename bram session");
}

Result<void> delete_session(std::string_view session_id) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  const std::array<Value, 1> id{std::string(session_id)};
  if (auto r = db->connection().execute("DELETE FROM bram_messages WHERE session_id = ?1", id); !r)
    return std::unexpected(step_error("delete bram session messages", r.error()));
  if (auto r = db->connection().execute("DELETE FROM bram_sessions WHERE session_id = ?1", id); !r)
    return std::unexpected(step_error("delete bram session", r.error()));
  return {};
}

Result<void> clear_all() {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  if (auto r = db->connection().exec("DELETE FROM bram_messages"); !r)
    return std::unexpected(step_error("clear bram messages", r.error()));
  if (auto r = db->connection().exec("DELETE FROM bram_sessions"); !r)
    return std::unexpected(step_error("clear bram sessions", r.error()));
  return {};
}

Result<std::uint64_t> mark_streaming_interrupted() {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  if (auto r = db->connection().exec("UPDATE bram_messages SET state = 'interrupted', payload = "
                                     "json_set(payload, '$.state', 'interrupted') "
                                     "WHERE state = 'streaming' AND msg_id LIKE 'sub-%'");
      !r)
    return std::unexpected(step_error("mark streaming interrupted", r.error()));
  return static_cast<std::uint64_t>(db->connection().changes());
}

void reset_for_testing() {
  init_flag_storage(/*reset=*/true);
  stored_path().clear();
}

}  // namespace quorix_core::bram_history
