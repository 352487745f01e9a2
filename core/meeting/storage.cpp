#include "core/meeting/storage.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "core/history/db_error.hpp"
#include "core/history/rows.hpp"
#include "core/serde/serde.hpp"
#include "core/sqlite/transaction.hpp"

namespace quorix_core::meeting {

namespace {

using history::db_error;
using history::RowReader;
using sqlite::ColumnType;
using sqlite::Statement;
using sqlite::Value;

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meetings (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  template TEXT NOT NULL DEFAULT 'general',
  language TEXT NOT NULL DEFAULT 'auto',
  audio_local_path TEXT,
  audio_remote_url TEXT,
  audio_format TEXT NOT NULL DEFAULT 'wav',
  asr_task_id TEXT,
  asr_logid TEXT,
  error_message TEXT,
  tldr TEXT,
  mindmap_json TEXT,
  raw_asr_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_meetings_started ON meetings(started_at DESC);
CREATE INDEX IF NOT EXISTS idx_meetings_template ON meetings(template, started_at DESC);
CREATE TABLE IF NOT EXISTS segments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  speaker_id TEXT,
  speaker_label TEXT,
  text TEXT NOT NULL,
  words_json TEXT,
  additions_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_segments_meeting ON segments(meeting_id, idx);
CREATE TABLE IF NOT EXISTS participants (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  speaker_id TEXT NOT NULL,
  label TEXT NOT NULL,
  talk_ratio REAL NOT NULL DEFAULT 0,
  talk_ms INTEGER NOT NULL DEFAULT 0,
  note TEXT,
  UNIQUE(meeting_id, speaker_id)
);
CREATE TABLE IF NOT EXISTS action_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  text TEXT NOT NULL,
  assignee TEXT,
  due_date TEXT,
  source_segment_idx INTEGER,
  source_ts_ms INTEGER,
  completed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_actions_meeting ON action_items(meeting_id);
CREATE TABLE IF NOT EXISTS decisions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  text TEXT NOT NULL,
  source_ts_ms INTEGER
);
CREATE TABLE IF NOT EXISTS highlights (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  text TEXT NOT NULL,
  note TEXT,
  kind TEXT NOT NULL DEFAULT 'user',
  image_path TEXT
);
CREATE TABLE IF NOT EXISTS chapters (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  title TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  summary TEXT
);
CREATE TABLE IF NOT EXISTS ai_chats (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chats_meeting ON ai_chats(meeting_id, created_at);
CREATE TABLE IF NOT EXISTS meeting_templates (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  icon TEXT NOT NULL,
  system_prompt TEXT NOT NULL,
  user_prompt TEXT NOT NULL,
  builtin INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS seed_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  ts INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS meeting_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pending_uploads (
  meeting_id TEXT PRIMARY KEY,
  summary_mode TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
)sql";

std::unexpected<QuorixError> fail(std::string_view step, const sqlite::Error& error) {
  return std::unexpected(db_error(step, error));
}

// A stored value of another type reads as absent instead of failing the row.
std::optional<std::string> lenient_text(const Statement& stmt, int col) {
  if (stmt.column_type(col) != ColumnType::Text) return std::nullopt;
  auto v = stmt.text(col);
  return v ? std::optional<std::string>(std::move(*v)) : std::nullopt;
}
std::optional<std::int64_t> lenient_int64(const Statement& stmt, int col) {
  auto v = stmt.int64(col);
  return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

// The step prefixes of one listing.
struct ListSteps {
  std::string_view prepare, bind, collect;
};

// Prepares `sql`, binds `params` and reads every row with `read`; no partial list on failure.
template <typename T, typename Read>
Result<std::vector<T>> list_rows(sqlite::Connection& conn, std::string_view sql,
                                 std::span<const Value> params, const ListSteps& steps, Read read) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(steps.prepare, stmt.error());
  if (auto bound = stmt->bind_all(params); !bound) return fail(steps.bind, bound.error());
  std::vector<T> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(steps.collect, row.error());
    if (!*row) return out;
    auto value = read(*stmt);
    if (!value) return fail(steps.collect, value.error());
    out.push_back(std::move(*value));
  }
}

// Reads the columns left to right into the listed fields.
template <typename T, typename... M>
std::expected<T, sqlite::Error> read_fields(const Statement& stmt, M T::*... members) {
  T value{};
  RowReader read(stmt);
  (read(value.*members), ...);
  return read.done(std::move(value));
}

template <typename T>
Result<std::vector<T>> list_for_meeting(sqlite::Connection& conn, std::string_view sql,
                                        std::string_view meeting_id, const ListSteps& steps) {
  const std::array<Value, 1> params{std::string(meeting_id)};
  return list_rows<T>(conn, sql, params, steps, [](const Statement& s) { return history::read_row<T>(s); });
}

struct ReplaceSteps {
  std::string_view clear, prepare, insert;
};

// Swaps a meeting's rows of one table: delete, then the insert prepared once and run per
// record, all inside one transaction or savepoint that rolls back on any failure.
template <typename T, typename Bind>
Result<void> replace_rows(sqlite::Connection& conn, std::string_view table, std::string_view insert_sql,
                          std::string_view meeting_id, std::span<const T> rows, const ReplaceSteps& steps,
                          Bind bind) {
  auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Mode::Deferred);
  if (!tx) return fail("tx", tx.error());
  const std::array<Value, 1> id{std::string(meeting_id)};
  if (auto cleared = conn.execute(fmt::format("DELETE FROM {} WHERE meeting_id = ?1", table), id); !cleared)
    return fail(steps.clear, cleared.error());
  auto stmt = conn.prepare(insert_sql);
  if (!stmt) return fail(steps.prepare, stmt.error());
  for (const T& row : rows) {
    stmt->reset();
    std::vector<Value> params{std::string(meeting_id)};
    bind(row, params);
    if (auto bound = stmt->bind_all(params); !bound) return fail(steps.insert, bound.error());
    if (auto ran = stmt->run(); !ran) return fail(steps.insert, ran.error());
  }
  if (auto done = tx->commit(); !done) return fail("commit", done.error());
  return {};
}

Value opt_int(const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(nullptr); }
Value opt_int(const std::optional<std::int32_t>& v) { return v ? Value(std::int64_t{*v}) : Value(nullptr); }

constexpr std::string_view kMeetingColumns =
    "id, title, created_at, started_at, ended_at, duration_ms, status, template, language, audio_local_path, "
    "audio_remote_url, audio_format, asr_task_id, asr_logid, error_message, tldr, mindmap_json, raw_asr_json";

std::expected<Meeting, sqlite::Error> read_meeting(const Statement& s) {
  Meeting m;
  RowReader read(s);
  std::string status;
  read(m.id)(m.title)(m.created_at)(m.started_at);
  if (auto st = read.status(); !st) return std::unexpected(st.error());
  m.ended_at = lenient_int64(s, 4);
  // Columns 5 to 8 and 11 are required; read them by position.
  auto need_int = [&](int col, std::int64_t& out) -> std::expected<void, sqlite::Error> {
    auto v = s.int64(col);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  };
  auto need_text = [&](int col, std::string& out) -> std::expected<void, sqlite::Error> {
    auto v = s.text(col);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  if (auto r = need_int(5, m.duration_ms); !r) return std::unexpected(r.error());
  if (auto r = need_text(6, status); !r) return std::unexpected(r.error());
  if (auto r = need_text(7, m.template_id); !r) return std::unexpected(r.error());
  if (auto r = need_text(8, m.language); !r) return std::unexpected(r.error());
  if (auto r = need_text(11, m.audio_format); !r) return std::unexpected(r.error());
  m.status = status_from_str(status);
  m.audio_local_path = lenient_text(s, 9);
  m.audio_remote_url = lenient_text(s, 10);
  m.asr_task_id = lenient_text(s, 12);
  m.asr_logid = lenient_text(s, 13);
  m.error_message = lenient_text(s, 14);
  if (auto tldr = lenient_text(s, 15)) m.summary = MeetingSummary{.tldr = std::move(*tldr)};
  if (auto text = lenient_text(s, 16)) {
    auto mindmap = serde::from_json<MindMap>(*text);
    if (mindmap) m.mindmap = std::move(*mindmap);
  }
  m.raw_asr_json = lenient_text(s, 17);
  return m;
}

}  // namespace

std::string_view status_text(MeetingStatus status) { return serde::enum_name(status); }

MeetingStatus status_from_str(std::string_view text) {
  for (auto s : {MeetingStatus::Recording, MeetingStatus::Uploading, MeetingStatus::AsrSubmitted,
                 MeetingStatus::AsrDone, MeetingStatus::Summarizing, MeetingStatus::Ready})
    if (status_text(s) == text) return s;
  return MeetingStatus::Failed;
}

QuorixError db_err(const sqlite::Error& error) { return db_error("row", error); }

Result<MeetingsDb> MeetingsDb::open(const std::filesystem::path& path) {
  auto conn = sqlite::Connection::open(path);
  if (!conn)
    return std::unexpected(
        QuorixError::database(fmt::format("open meetings db {}: {}", path.string(), conn.error().message)));
  if (auto r = conn->exec("PRAGMA journal_mode=WAL;PRAGMA busy_timeout=5000;PRAGMA foreign_keys=ON;"); !r)
    return fail("meetings pragmas", r.error());
  if (auto r = conn->exec(kSchema); !r) return fail("init meeting schema", r.error());
  bool has_image_path = false;
  {
    auto info = conn->prepare("PRAGMA table_info(highlights)");
    if (!info) return fail("pragma hl", info.error());
    for (bool first = true;; first = false) {
      auto row = info->step();
      if (!row) {
        // The first step runs the pragma; a later failure only ends the collection.
        if (first) return fail("pragma hl rows", row.error());
        break;
      }
      if (!*row) break;
      if (auto name = info->text(1); name && *name == "image_path") has_image_path = true;
    }
  }  // the statement ends before the schema changes
  if (!has_image_path) {
    if (auto r = conn->exec("ALTER TABLE highlights ADD COLUMN image_path TEXT"); !r)
      return fail("alter hl image_path", r.error());
  }
  return MeetingsDb(std::move(*conn));
}

// ---- meetings ----

Result<void> MeetingsDb::insert_meeting(const Meeting& m) {
  std::vector<Value> params{
      m.id,
      m.title,
      m.created_at,
      m.started_at,
      opt_int(m.ended_at),
      m.duration_ms,
      std::string(status_text(m.status)),
      m.template_id,
      m.language,
      sqlite::to_value(m.audio_local_path),
      sqlite::to_value(m.audio_remote_url),
      m.audio_format,
      sqlite::to_value(m.asr_task_id),
      sqlite::to_value(m.asr_logid),
      sqlite::to_value(m.error_message),
      m.summary ? Value(m.summary->tldr) : Value(nullptr),
      m.mindmap ? Value(serde::to_json(*m.mindmap)) : Value(nullptr),
      sqlite::to_value(m.raw_asr_json),
  };
  auto r = conn_.execute(fmt::format("INSERT INTO meetings ({}) VALUES "
                                     "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18)",
                                     kMeetingColumns),
                         params);
  if (!r) return fail("insert meeting", r.error());
  return {};
}

Result<std::optional<Meeting>> MeetingsDb::get_meeting(std::string_view id) {
  auto stmt = conn_.prepare(fmt::format("SELECT {} FROM meetings WHERE id = ?1", kMeetingColumns));
  if (!stmt) return fail("prep mt", stmt.error());
  if (auto b = stmt->bind_text(1, id); !b) return fail("query mt", b.error());
  auto row = stmt->step();
  if (!row) return fail("next mt", row.error());
  if (!*row) return std::optional<Meeting>();
  auto meeting = read_meeting(*stmt);
  if (!meeting) return std::unexpected(db_err(meeting.error()));
  return std::optional<Meeting>(std::move(*meeting));
}

Result<std::vector<MeetingListItem>> MeetingsDb::list_meetings(const std::optional<std::string>& template_id,
                                                               const std::optional<std::string>& search,
                                                               std::int64_t offset, std::int64_t limit) {
  std::string sql =
      "SELECT m.id, m.title, m.started_at, m.duration_ms, m.status, m.template, m.tldr, "
      "(SELECT COUNT(*) FROM action_items a WHERE a.meeting_id = m.id), "
      "(SELECT COUNT(*) FROM decisions d WHERE d.meeting_id = m.id), "
      "(SELECT COUNT(*) FROM participants p WHERE p.meeting_id = m.id) "
      "FROM meetings m WHERE 1=1";
  std::vector<Value> params;
  if (template_id) {
    params.emplace_back(*template_id);
    sql += fmt::format(" AND m.template = ?{}", params.size());
  }
  if (search) {
    // Not escaped: "%" and "_" in the search text act as wildcards.
    const std::string pattern = "%" + *search + "%";
    params.emplace_back(pattern);
    params.emplace_back(pattern);
    params.emplace_back(pattern);
    const auto n = params.size();
    sql += fmt::format(
        " AND (m.title LIKE ?{} OR m.tldr LIKE ?{} OR EXISTS (SELECT 1 FROM segments s WHERE s.meeting_id = "
        "m.id "
        "AND s.text LIKE ?{}))",
        n - 2, n - 1, n);
  }
  params.emplace_back(limit);
  params.emplace_back(offset);
  sql += fmt::format(" ORDER BY m.started_at DESC LIMIT ?{} OFFSET ?{}", params.size() - 1, params.size());
  return list_rows<MeetingListItem>(
      conn_, sql, params, {"prep list", "query list", "collect list"},
      [](const Statement& s) -> std::expected<MeetingListItem, sqlite::Error> {
        MeetingListItem item;
        std::string status;
        RowReader read(s);
        read(item.id)(item.title)(item.started_at)(item.duration_ms)(status)(item.template_id);
        if (auto st = read.status(); !st) return std::unexpected(st.error());
        item.tldr = lenient_text(s, 6);
        item.status = status_from_str(status);
        for (auto [col, out] : {std::pair{7, &item.action_count}, std::pair{8, &item.decision_count},
                                std::pair{9, &item.participant_count}}) {
          auto v = s.int32(col);
          if (!v) return std::unexpected(v.error());
          *out = *v;
        }
        return item;
      });
}

Result<void> MeetingsDb::update_meeting_fields(std::string_view id, const MeetingFieldUpdate& f) {
  struct Update {
    std::string_view column, step;
    std::optional<Value> value;
  };
  auto text = [](const std::optional<std::string>& v) { return v ? std::optional<Value>(*v) : std::nullopt; };
  auto integer = [](const std::optional<std::int64_t>& v) {
    return v ? std::optional<Value>(*v) : std::nullopt;
  };
  const std::array<Update, 11> updates{{
      {"title", "update title", text(f.title)},
      {"ended_at", "update ended_at", integer(f.ended_at)},
      {"duration_ms", "update duration", integer(f.duration_ms)},
      {"audio_local_path", "update audio_local_path", text(f.audio_local_path)},
      {"audio_format", "update audio_format", text(f.audio_format)},
      {"audio_remote_url", "update audio_remote_url", text(f.audio_remote_url)},
      {"asr_task_id", "update asr_task_id", text(f.asr_task_id)},
      {"asr_logid", "update asr_logid", text(f.asr_logid)},
      {"error_message", "update error_message", text(f.error_message)},
      {"tldr", "update tldr", text(f.tldr)},
      {"raw_asr_json", "update raw_asr_json", text(f.raw_asr_json)},
  }};
  for (const auto& u : updates) {
    if (!u.value) continue;
    const std::array<Value, 2> params{*u.value, std::string(id)};
    if (auto r = conn_.execute(fmt::format("UPDATE meetings SET {} = ?1 WHERE id = ?2", u.column), params);
        !r)
      return fail(u.step, r.error());
  }
  return {};
}

namespace {
Result<void> set_column(sqlite::Connection& conn, std::string_view column, std::string_view id, Value value,
                        std::string_view step) {
  const std::array<Value, 2> params{std::move(value), std::string(id)};
  if (auto r = conn.execute(fmt::format("UPDATE meetings SET {} = ?1 WHERE id = ?2", column), params); !r)
    return fail(step, r.error());
  return {};
}
}  // namespace

Result<void> MeetingsDb::update_meeting_status(std::string_view id, MeetingStatus status) {
  return set_column(conn_, "status", id, std::string(status_text(status)), "update meeting status");
}

Result<void> MeetingsDb::set_meeting_template(std::string_view id, std::string_view template_id) {
  return set_column(conn_, "template", id, std::string(template_id), "set template");
}

Result<void> MeetingsDb::set_mindmap(std::string_view id, std::string_view mindmap_json) {
  return set_column(conn_, "mindmap_json", id, std::string(mindmap_json), "set mindmap");
}

Result<void> MeetingsDb::delete_meeting(std::string_view id) {
  const std::array<Value, 1> params{std::string(id)};
  if (auto r = conn_.execute("DELETE FROM meetings WHERE id = ?1", params); !r)
    return fail("delete meeting", r.error());
  return {};
}

Result<std::vector<std::string>> MeetingsDb::list_meeting_ids_by_status(
    std::span<const std::string> statuses) {
  if (statuses.empty()) return std::vector<std::string>();
  std::string marks;
  std::vector<Value> params;
  for (const auto& s : statuses) {
    marks += marks.empty() ? "?" : ",?";
    params.emplace_back(s);
  }
  return list_rows<std::string>(conn_, fmt::format("SELECT id FROM meetings WHERE status IN ({})", marks),
                                params, {"prep stuck", "query stuck", "collect stuck"},
                                [](const Statement& s) { return s.text(0); });
}

// ---- settings and templates ----

Result<MeetingSettings> MeetingsDb::get_settings() {
  auto stmt = conn_.prepare("SELECT json FROM meeting_settings WHERE id = 1");
  if (!stmt) return fail("get settings", stmt.error());
  auto row = stmt->step();
  if (!row) return fail("get settings", row.error());
  if (!*row) return MeetingSettings{};
  auto text = stmt->text(0);
  if (!text) return fail("get settings", text.error());
  auto settings = serde::from_json<MeetingSettings>(*text);
  // A text that does not decode whole gives the defaults whole, never a mixture.
  if (!settings) return MeetingSettings{};
  return std::move(*settings);
}

Result<void> MeetingsDb::save_settings(const MeetingSettings& settings, std::int64_t now) {
  const std::array<Value, 2> params{serde::to_json(settings), now};
  if (auto r = conn_.execute(
          "INSERT INTO meeting_settings (id, json, updated_at) VALUES (1, ?1, ?2) "
          "ON CONFLICT(id) DO UPDATE SET json = excluded.json, updated_at = excluded.updated_at",
          params);
      !r)
    return fail("save settings", r.error());
  return {};
}

Result<std::vector<MeetingTemplate>> MeetingsDb::list_templates() {
  return list_rows<MeetingTemplate>(
      conn_,
      "SELECT id, name, icon, system_prompt, user_prompt, builtin FROM meeting_templates "
      "ORDER BY builtin DESC, name ASC",
      {}, {"prep tpls", "query tpls", "collect tpls"},
      [](const Statement& s) { return history::read_row<MeetingTemplate>(s); });
}

Result<void> MeetingsDb::upsert_template(const MeetingTemplate& t, std::int64_t now) {
  const std::array<Value, 7> params{
      t.id, t.name, t.icon, t.system_prompt, t.user_prompt, std::int64_t{t.builtin ? 1 : 0}, now};
  if (auto r = conn_.execute(
          "INSERT INTO meeting_templates (id, name, icon, system_prompt, user_prompt, builtin, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
          "icon = excluded.icon, system_prompt = excluded.system_prompt, user_prompt = excluded.user_prompt, "
          "updated_at = excluded.updated_at",
          params);
      !r)
    return fail("upsert template", r.error());
  return {};
}

Result<void> MeetingsDb::seed_builtin_templates(std::int64_t now) {
  for (const auto& t : MeetingTemplate::builtins())
    if (auto r = upsert_template(t, now); !r) return r;
  return {};
}

// ---- transcript and notes ----

Result<std::vector<Segment>> MeetingsDb::list_segments(std::string_view meeting_id) {
  return list_for_meeting<Segment>(
      conn_,
      "SELECT id, meeting_id, idx, start_ms, end_ms, speaker_id, speaker_label, text, "
      "words_json, additions_json FROM segments WHERE meeting_id = ?1 ORDER BY idx, id",
      meeting_id, {"prep segs", "query segs", "collect segs"});
}

Result<std::vector<Participant>> MeetingsDb::list_participants(std::string_view meeting_id) {
  return list_for_meeting<Participant>(conn_,
                                       "SELECT id, meeting_id, speaker_id, label, talk_ratio, talk_ms, note "
                                       "FROM participants WHERE meeting_id = ?1 ORDER BY speaker_id",
                                       meeting_id, {"prep parts", "query parts", "collect parts"});
}

Result<std::vector<ActionItem>> MeetingsDb::list_action_items(std::string_view meeting_id) {
  return list_for_meeting<ActionItem>(
      conn_,
      "SELECT id, meeting_id, text, assignee, due_date, source_segment_idx, "
      "source_ts_ms, completed FROM action_items WHERE meeting_id = ?1 ORDER BY id",
      meeting_id, {"prep acts", "query acts", "collect acts"});
}

Result<std::vector<Decision>> MeetingsDb::list_decisions(std::string_view meeting_id) {
  return list_for_meeting<Decision>(
      conn_, "SELECT id, meeting_id, text, source_ts_ms FROM decisions WHERE meeting_id = ?1 ORDER BY id",
      meeting_id, {"prep decs", "query decs", "collect decs"});
}

Result<std::vector<Highlight>> MeetingsDb::list_highlights(std::string_view meeting_id) {
  const std::array<Value, 1> params{std::string(meeting_id)};
  return list_rows<Highlight>(
      conn_,
      "SELECT id, meeting_id, start_ms, end_ms, text, note, kind, image_path FROM highlights "
      "WHERE meeting_id = ?1 ORDER BY start_ms, id",
      params, {"prep hls", "query hls", "collect hls"},
      [](const Statement& s) -> std::expected<Highlight, sqlite::Error> {
        auto h = read_fields(s, &Highlight::id, &Highlight::meeting_id, &Highlight::start_ms,
                             &Highlight::end_ms, &Highlight::text, &Highlight::note, &Highlight::kind);
        if (h) h->image_path = lenient_text(s, 7);
        return h;
      });
}

Result<std::vector<Chapter>> MeetingsDb::list_chapters(std::string_view meeting_id) {
  return list_for_meeting<Chapter>(
      conn_,
      "SELECT id, meeting_id, idx, title, start_ms, end_ms, summary FROM chapters "
      "WHERE meeting_id = ?1 ORDER BY idx, id",
      meeting_id, {"prep chs", "query chs", "collect chs"});
}

Result<void> MeetingsDb::replace_segments(std::string_view meeting_id, std::span<const Segment> rows) {
  return replace_rows(
      conn_, "segments",
      "INSERT INTO segments (meeting_id, idx, start_ms, end_ms, speaker_id, speaker_label, text, "
      "words_json, additions_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      meeting_id, rows, {"clear segments", "prepare seg", "insert seg"},
      [](const Segment& r, std::vector<Value>& p) {
        p.insert(p.end(), {std::int64_t{r.idx}, r.start_ms, r.end_ms, sqlite::to_value(r.speaker_id),
                           sqlite::to_value(r.speaker_label), r.text, sqlite::to_value(r.words_json),
                           sqlite::to_value(r.additions_json)});
      });
}

Result<void> MeetingsDb::replace_participants(std::string_view meeting_id,
                                              std::span<const Participant> rows) {
  return replace_rows(
      conn_, "participants",
      "INSERT INTO participants (meeting_id, speaker_id, label, talk_ratio, talk_ms, note) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      meeting_id, rows, {"clear participants", "prep part", "insert part"},
      [](const Participant& r, std::vector<Value>& p) {
        p.insert(p.end(), {r.speaker_id, r.label, r.talk_ratio, r.talk_ms, sqlite::to_value(r.note)});
      });
}

Result<void> MeetingsDb::replace_action_items(std::string_view meeting_id, std::span<const ActionItem> rows) {
  return replace_rows(conn_, "action_items",
                      "INSERT INTO action_items (meeting_id, text, assignee, due_date, source_segment_idx, "
                      "source_ts_ms, completed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                      meeting_id, rows, {"clear actions", "prep act", "insert act"},
                      [](const ActionItem& r, std::vector<Value>& p) {
                        p.insert(p.end(), {r.text, sqlite::to_value(r.assignee), sqlite::to_value(r.due_date),
                                           opt_int(r.source_segment_idx), opt_int(r.source_ts_ms),
                                           std::int64_t{r.completed ? 1 : 0}});
                      });
}

Result<void> MeetingsDb::replace_decisions(std::string_view meeting_id, std::span<const Decision> rows) {
  return replace_rows(conn_, "decisions",
                      "INSERT INTO decisions (meeting_id, text, source_ts_ms) VALUES (?1, ?2, ?3)",
                      meeting_id, rows, {"clear decisions", "prep dec", "insert dec"},
                      [](const Decision& r, std::vector<Value>& p) {
                        p.insert(p.end(), {r.text, opt_int(r.source_ts_ms)});
                      });
}

namespace {
void bind_highlight(const Highlight& r, std::vector<Value>& p) {
  p.insert(p.end(),
           {r.start_ms, r.end_ms, r.text, sqlite::to_value(r.note), r.kind, sqlite::to_value(r.image_path)});
}
constexpr std::string_view kInsertHighlight =
    "INSERT INTO highlights (meeting_id, start_ms, end_ms, text, note, kind, image_path) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
}  // namespace

Result<void> MeetingsDb::replace_highlights(std::string_view meeting_id, std::span<const Highlight> rows) {
  return replace_rows(conn_, "highlights", kInsertHighlight, meeting_id, rows,
                      {"clear highlights", "prep hl", "insert hl"}, bind_highlight);
}

Result<void> MeetingsDb::replace_chapters(std::string_view meeting_id, std::span<const Chapter> rows) {
  return replace_rows(
      conn_, "chapters",
      "INSERT INTO chapters (meeting_id, idx, title, start_ms, end_ms, summary) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      meeting_id, rows, {"clear chapters", "prep ch", "insert ch"},
      [](const Chapter& r, std::vector<Value>& p) {
        p.insert(p.end(), {std::int64_t{r.idx}, r.title, r.start_ms, r.end_ms, sqlite::to_value(r.summary)});
      });
}

Result<void> MeetingsDb::rename_speaker(std::string_view meeting_id, std::string_view speaker_id,
                                        std::string_view label) {
  const std::array<Value, 3> params{std::string(label), std::string(meeting_id), std::string(speaker_id)};
  if (auto r = conn_.execute(
          "UPDATE segments SET speaker_label = ?1 WHERE meeting_id = ?2 AND speaker_id = ?3", params);
      !r)
    return fail("rename speaker seg", r.error());
  if (auto r = conn_.execute("UPDATE participants SET label = ?1 WHERE meeting_id = ?2 AND speaker_id = ?3",
                             params);
      !r)
    return fail("rename speaker part", r.error());
  return {};
}

Result<void> MeetingsDb::toggle_action_item(std::int64_t id, bool completed) {
  const std::array<Value, 2> params{std::int64_t{completed ? 1 : 0}, id};
  if (auto r = conn_.execute("UPDATE action_items SET completed = ?1 WHERE id = ?2", params); !r)
    return fail("toggle action", r.error());
  return {};
}

Result<std::int64_t> MeetingsDb::add_highlight(const Highlight& h) {
  std::vector<Value> params{h.meeting_id};
  bind_highlight(h, params);
  if (auto r = conn_.execute(kInsertHighlight, params); !r) return fail("insert hl", r.error());
  return conn_.last_insert_rowid();
}

Result<void> MeetingsDb::delete_highlight(std::int64_t id) {
  const std::array<Value, 1> params{id};
  if (auto r = conn_.execute("DELETE FROM highlights WHERE id = ?1", params); !r)
    return fail("delete hl", r.error());
  return {};
}

// ---- ask-AI turns and pending uploads ----

Result<std::vector<AiChatMessage>> MeetingsDb::list_chats(std::string_view meeting_id) {
  return list_for_meeting<AiChatMessage>(conn_,
                                         "SELECT id, meeting_id, role, content, created_at FROM ai_chats "
                                         "WHERE meeting_id = ?1 ORDER BY created_at, id",
                                         meeting_id, {"prep chats", "query chats", "collect chats"});
}

Result<std::int64_t> MeetingsDb::append_chat(std::string_view meeting_id, std::string_view role,
                                             std::string_view content, std::int64_t created_at) {
  const std::array<Value, 4> params{std::string(meeting_id), std::string(role), std::string(content),
                                    created_at};
  if (auto r = conn_.execute(
          "INSERT INTO ai_chats (meeting_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4)", params);
      !r)
    return fail("insert chat", r.error());
  return conn_.last_insert_rowid();
}

Result<void> MeetingsDb::upsert_pending_upload(std::string_view meeting_id, std::string_view summary_mode,
                                               std::int64_t created_at) {
  const std::array<Value, 3> params{std::string(meeting_id), std::string(summary_mode), created_at};
  if (auto r = conn_.execute(
          "INSERT INTO pending_uploads (meeting_id, summary_mode, created_at) VALUES (?1, ?2, ?3) "
          "ON CONFLICT(meeting_id) DO UPDATE SET summary_mode = excluded.summary_mode, "
          "created_at = excluded.created_at",
          params);
      !r)
    return fail("upsert pending_upload", r.error());
  return {};
}

Result<std::vector<PendingUpload>> MeetingsDb::list_pending_uploads() {
  return list_rows<PendingUpload>(
      conn_,
      "SELECT p.meeting_id, m.audio_format, m.duration_ms, m.audio_local_path, p.summary_mode "
      "FROM pending_uploads p JOIN meetings m ON m.id = p.meeting_id ORDER BY p.rowid",
      {}, {"prep pending", "query pending", "collect pending"},
      [](const Statement& s) -> std::expected<PendingUpload, sqlite::Error> {
        PendingUpload p;
        RowReader read(s);
        read(p.meeting_id)(p.audio_format)(p.duration_ms);
        if (auto st = read.status(); !st) return std::unexpected(st.error());
        p.audio_local_path = lenient_text(s, 3);
        auto mode = s.text(4);
        if (!mode) return std::unexpected(mode.error());
        p.summary_mode = std::move(*mode);
        return p;
      });
}

Result<void> MeetingsDb::delete_pending_upload(std::string_view meeting_id) {
  const std::array<Value, 1> params{std::string(meeting_id)};
  if (auto r = conn_.execute("DELETE FROM pending_uploads WHERE meeting_id = ?1", params); !r)
    return fail("delete pending_upload", r.error());
  return {};
}

}  // namespace quorix_core::meeting
