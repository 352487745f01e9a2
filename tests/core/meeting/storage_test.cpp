// The meeting store over real SQLite files: schema and migration, records as the front-end
// reads them, listings, replaces and their failure texts.
#include <cmath>
#include <limits>

#include "core/meeting/storage.hpp"
#include "core/serde/serde.hpp"
#include "core/sqlite/transaction.hpp"
#include "tests/core/history/history_fixture.hpp"
#include "tests/core/meeting/meeting_fixture.hpp"

namespace quorix_test {
namespace {

using namespace quorix_core::meeting;
using quorix_core::serde::to_json;
using quorix_core::serde::to_json_value;

std::string schema_dump(quorix_core::sqlite::Connection& conn) {
  std::string out;
  for (const auto& row :
       text_column(conn,
                   "SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master "
                   "ORDER BY type, name"))
    out += row + "\n";
  return out;
}

TEST_F(MeetingDbTest, FreshFileHasEveryTableAndIndexAndReopeningChangesNothing) {
  auto& conn = db_->connection();
  EXPECT_EQ(text_column(conn,
                        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                        "ORDER BY name"),
            (std::vector<std::string>{"action_items", "ai_chats", "chapters", "decisions", "highlights",
                                      "meeting_settings", "meeting_templates", "meetings", "participants",
                                      "pending_uploads", "seed_state", "segments"}));
  EXPECT_EQ(text_column(conn,
                        "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' "
                        "ORDER BY name"),
            (std::vector<std::string>{"idx_actions_meeting", "idx_chats_meeting", "idx_meetings_started",
                                      "idx_meetings_template", "idx_segments_meeting"}));
  EXPECT_EQ(text_column(conn, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(int_column(conn, "PRAGMA foreign_keys"), std::vector<std::int64_t>{1});
  const std::string before = schema_dump(conn);
  reopen();
  EXPECT_EQ(schema_dump(db_->connection()), before);
}

TEST(MeetingDbOpen, LegacyHighlightsGainImagePathAndKeepTheirRows) {
  TempDir dir;
  const auto path = dir.path() / "meetings.db";
  {
    auto conn = quorix_core::sqlite::Connection::open(path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(
        "CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at INTEGER NOT NULL, "
        "started_at INTEGER NOT NULL, ended_at INTEGER, duration_ms INTEGER NOT NULL DEFAULT 0, status TEXT "
        "NOT NULL, "
        "template TEXT NOT NULL DEFAULT 'general', language TEXT NOT NULL DEFAULT 'auto', audio_local_path "
        "TEXT, "
        "audio_remote_url TEXT, audio_format TEXT NOT NULL DEFAULT 'wav', asr_task_id TEXT, asr_logid TEXT, "
        "error_message TEXT, tldr TEXT, mindmap_json TEXT, raw_asr_json TEXT);"
        "CREATE TABLE highlights (id INTEGER PRIMARY KEY AUTOINCREMENT, meeting_id TEXT NOT NULL REFERENCES "
        "meetings(id) ON DELETE CASCADE, start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL, text TEXT NOT "
        "NULL, "
        "note TEXT, kind TEXT NOT NULL DEFAULT 'user');"
        "INSERT INTO meetings (id, title, created_at, started_at, status) VALUES ('m', 'M', 1, 1, 'ready');"
        "INSERT INTO highlights (meeting_id, start_ms, end_ms, text, kind) VALUES ('m', 5, 9, 'old', "
        "'flag');"));
  }
  std::optional<MeetingsDb> db;
  {
    auto opened = MeetingsDb::open(path);
    ASSERT_TRUE(opened) << opened.error().message();
    db.emplace(std::move(*opened));
  }
  auto rows = db->list_highlights("m");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].text, "old");
  EXPECT_EQ((*rows)[0].image_path, std::nullopt);
  // A second open finds the column and adds nothing.
  db.reset();
  db.emplace(MeetingsDb::open(path).value());
  auto added = db->add_highlight(Highlight{
      .meeting_id = "m", .start_ms = 10, .text = "new", .kind = "screenshot", .image_path = "/i.png"});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(db->list_highlights("m").value().at(1).image_path, "/i.png");
}

TEST(MeetingDbOpen, MissingFolderFailsWithThePathAndCreatesNothing) {
  TempDir dir;
  const auto path = dir.path() / "absent" / "meetings.db";
  auto db = MeetingsDb::open(path);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message().starts_with("database error: open meetings db " + path.string() + ": "))
      << db.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

TEST(MeetingStatusText, OnlyExactTextsNameAStatus) {
  const std::pair<std::string, MeetingStatus> cases[] = {
      {"ready", MeetingStatus::Ready},  {"asr_submitted", MeetingStatus::AsrSubmitted},
      {"Ready", MeetingStatus::Failed}, {"", MeetingStatus::Failed},
      {"done", MeetingStatus::Failed},  {"recording ", MeetingStatus::Failed},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(status_from_str(text), want);
  }
}

// One stored meeting as the front-end reads it: each case arranges rows with raw SQL and
// checks the JSON the store's records give.
TEST_F(MeetingDbTest, RecordsReadBackAsTheFrontEndExpects) {
  struct Case {
    const char* label;
    const char* arrange;  // run after inserting meeting "m"
    const char* json_pointer;
    const char* want;  // JSON text of the value at the pointer
  };
  const Case cases[] = {
      {"new meeting: optional values are null", "", "/ended_at", "null"},
      {"new meeting: summary null", "", "/summary", "null"},
      {"new meeting: mindmap null", "", "/mindmap", "null"},
      {"TL;DR gives a summary with five empty lists", "UPDATE meetings SET tldr = 'short';", "/summary",
       R"({"tldr":"short","action_items":[],"decisions":[],"participants":[],"chapters":[],"highlights":[]})"},
      {"bad mind map reads as null", "UPDATE meetings SET mindmap_json = '{\"md\":1}';", "/mindmap", "null"},
      {"mind map with a repeated key reads as null",
       "UPDATE meetings SET mindmap_json = '{\"markdown\":\"a\",\"markdown\":\"b\"}';", "/mindmap", "null"},
      {"good mind map", "UPDATE meetings SET mindmap_json = '{\"markdown\":\"# x\\n\",\"extra\":2}';",
       "/mindmap", R"({"markdown":"# x\n"})"},
      {"\"Ready\" reads as failed", "UPDATE meetings SET status = 'Ready';", "/status", "\"failed\""},
      {"\"done\" reads as failed", "UPDATE meetings SET status = 'done';", "/status", "\"failed\""},
      {"an optional column of the wrong type reads as null", "UPDATE meetings SET ended_at = 'soon';",
       "/ended_at", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sql("DELETE FROM meetings;");
    insert(meeting("m"));
    sql(c.arrange);
    auto got = db_->get_meeting("m");
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(*got);
    auto json = to_json_value(**got);
    EXPECT_EQ(json.at(nlohmann::ordered_json::json_pointer(c.json_pointer)).dump(), c.want);
  }
}

TEST_F(MeetingDbTest, MeetingJsonKeepsDeclaredKeyOrderAndAbsentMeetingIsNotAnError) {
  insert(meeting("m"));
  auto json = to_json_value(db_->get_meeting("m").value().value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "title", "created_at", "started_at", "ended_at", "duration_ms", "status",
                      "template", "language", "audio_local_path", "audio_remote_url", "audio_format",
                      "asr_task_id", "asr_logid", "error_message", "summary", "mindmap", "raw_asr_json"}));
  EXPECT_EQ(json["status"], "recording");
  EXPECT_EQ(db_->get_meeting("none").value(), std::nullopt);
}

TEST_F(MeetingDbTest, RequiredColumnOfTheWrongTypeFailsTheReadWithRow) {
  insert(meeting("m"));
  // Text that does not look like a number stays text in an INTEGER column.
  sql("UPDATE meetings SET duration_ms = 'long' WHERE id = 'm';");
  auto got = db_->get_meeting("m");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("database error: row: ")) << got.error().message();
}

TEST_F(MeetingDbTest, ChildRowsReadStrictlyExceptTheLenientImagePath) {
  insert(meeting("m"));
  struct Case {
    const char* label;
    const char* arrange;
    const char* list;  // which listing to read
    const char* want;  // JSON of the first row's field, or the error's start
    const char* field;
  };
  const Case cases[] = {
      {"NaN talk ratio writes null",
       "INSERT INTO participants (meeting_id, speaker_id, label, talk_ratio) "
       "VALUES ('m', 'S1', 'A', 0.0);",
       "parts-nan", "null", "talk_ratio"},
      {"integer talk ratio is accepted",
       "INSERT INTO participants (meeting_id, speaker_id, label, talk_ratio) "
       "VALUES ('m', 'S1', 'A', 1);",
       "parts", "1.0", "talk_ratio"},
      {"completed 2 reads true",
       "INSERT INTO action_items (meeting_id, text, completed) VALUES ('m', 'x', 2);", "acts", "true",
       "completed"},
      {"blob image path reads null",
       "INSERT INTO highlights (meeting_id, start_ms, end_ms, text, kind, image_path) VALUES ('m', 1, 2, "
       "'h', 'flag', X'07');",
       "hls", "null", "image_path"},
      {"text idx is not converted",
       "INSERT INTO segments (meeting_id, idx, start_ms, end_ms, text) "
       "VALUES ('m', 'three', 0, 1, 's');",
       "segs", "database error: collect segs: ", ""},
      {"completed beyond 32 bits fails",
       "INSERT INTO action_items (meeting_id, text, completed) "
       "VALUES ('m', 'x', 4294967296);",
       "acts", "database error: collect acts: ", ""},
      {"text source timestamp fails",
       "INSERT INTO decisions (meeting_id, text, source_ts_ms) VALUES ('m', 'd', 'x');", "decs",
       "database error: collect decs: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sql("DELETE FROM participants; DELETE FROM action_items; DELETE FROM highlights; DELETE FROM segments; "
        "DELETE FROM decisions;");
    sql(c.arrange);
    const std::string list = c.list;
    std::expected<nlohmann::ordered_json, QuorixError> got;
    auto json_of = [](auto r) -> std::expected<nlohmann::ordered_json, QuorixError> {
      if (!r) return std::unexpected(r.error());
      return to_json_value(*r);
    };
    if (list == "parts-nan") {
      auto rows = db_->list_participants("m").value();
      rows[0].talk_ratio = std::numeric_limits<double>::quiet_NaN();
      got = to_json_value(rows);
    } else if (list == "parts") {
      got = json_of(db_->list_participants("m"));
    } else if (list == "acts") {
      got = json_of(db_->list_action_items("m"));
    } else if (list == "hls") {
      got = json_of(db_->list_highlights("m"));
    } else if (list == "segs") {
      got = json_of(db_->list_segments("m"));
    } else {
      got = json_of(db_->list_decisions("m"));
    }
    if (std::string(c.field).empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(quorix_core::serde::to_json(nlohmann::ordered_json((*got)[0][c.field])), c.want);
    }
  }
}

class MeetingListTest : public MeetingDbTest {
 protected:
  void SetUp() override {
    MeetingDbTest::SetUp();
    // 120 meetings started at 1..120; m007 has template "" and m008 a segment with "needle".
    for (int i = 1; i <= 120; ++i) {
      auto m = meeting(fmt::format("m{:03}", i), i);
      m.title = i == 5 ? "abc" : fmt::format("meeting {}", i);
      if (i == 7) m.template_id = "";
      insert(m);
    }
    ASSERT_TRUE(db_->replace_segments(
        "m008", std::vector<Segment>{{.text = "a needle here"}, {.idx = 1, .text = "needle"}}));
    ASSERT_TRUE(db_->replace_action_items("m120", std::vector<ActionItem>{{.text = "a"}, {.text = "b"}}));
  }
  std::vector<std::string> ids(const std::optional<std::string>& tpl,
                               const std::optional<std::string>& search, std::int64_t offset,
                               std::int64_t limit) {
    std::vector<std::string> out;
    auto rows = db_->list_meetings(tpl, search, offset, limit);
    EXPECT_TRUE(rows) << rows.error().message();
    for (const auto& r : rows.value_or(std::vector<MeetingListItem>{})) out.push_back(r.id);
    return out;
  }
};

TEST_F(MeetingListTest, PagesFiltersAndSearches) {
  struct Case {
    const char* label;
    std::optional<std::string> tpl, search;
    std::int64_t offset, limit;
    std::size_t count;
    std::optional<std::string> first;
  };
  const Case cases[] = {
      {"50 newest first", {}, {}, 0, 50, 50, "m120"},
      {"limit 0 is empty", {}, {}, 0, 0, 0, {}},
      {"offset 50 gives the 51st to 100th", {}, {}, 50, 50, 50, "m070"},
      {"negative limit means all", {}, {}, 0, -1, 120, "m120"},
      {"underscore matches any non-empty title", {}, "_", 0, -1, 120, "m120"},
      {"a_c finds abc", {}, "a_c", 0, -1, 1, "m005"},
      {"percent finds every meeting", {}, "%", 0, -1, 120, "m120"},
      {"segment hit listed once", {}, "needle", 0, -1, 1, "m008"},
      {"case-insensitive for ASCII", {}, "ABC", 0, -1, 1, "m005"},
      {"empty template lists only empty templates", "", {}, 0, -1, 1, "m007"},
      {"template general", "general", {}, 0, 200, 119, "m120"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = ids(c.tpl, c.search, c.offset, c.limit);
    EXPECT_EQ(got.size(), c.count);
    if (c.first) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front(), *c.first);
    }
  }
}

TEST_F(MeetingListTest, ItemsCarryTheirCounts) {
  auto rows = db_->list_meetings(std::nullopt, std::nullopt, 0, 1).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action_count, 2);
  EXPECT_EQ(rows[0].decision_count, 0);
  EXPECT_EQ(to_json_value(rows[0]).dump(),
            R"({"id":"m120","title":"meeting 120","started_at":120,"duration_ms":0,"status":"recording",)"
            R"("template":"general","tldr":null,"action_count":2,"decision_count":0,"participant_count":0})");
}

TEST_F(MeetingDbTest, DuplicateSpeakerFailsAndKeepsThePreviousParticipants) {
  insert(meeting("m"));
  ASSERT_TRUE(db_->replace_participants("m", std::vector<Participant>{{.speaker_id = "1", .label = "old"}}));
  auto r = db_->replace_participants(
      "m", std::vector<Participant>{{.speaker_id = "2", .label = "a"}, {.speaker_id = "2", .label = "b"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("database error: insert part: UNIQUE constraint failed"))
      << r.error().message();
  auto rows = db_->list_participants("m").value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].label, "old");
}

TEST_F(MeetingDbTest, ReplaceIgnoresRecordIdsAndNeverReusesOnes) {
  insert(meeting("m"));
  ASSERT_TRUE(
      db_->replace_segments("m", std::vector<Segment>{{.id = 99, .meeting_id = "x", .idx = 1, .text = "b"},
                                                      {.idx = 1, .text = "a"},
                                                      {.idx = 0, .text = "first"}}));
  auto first = db_->list_segments("m").value();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].text, "first");
  EXPECT_EQ(first[1].text, "b");  // equal idx: insertion order
  EXPECT_EQ(first[2].text, "a");
  EXPECT_EQ(first[1].meeting_id, "m");
  const auto max_before = std::max({first[0].id, first[1].id, first[2].id});
  ASSERT_TRUE(db_->replace_segments("m", std::vector<Segment>{{.text = "again"}}));
  auto second = db_->list_segments("m").value();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_GT(second[0].id, max_before);
  ASSERT_TRUE(db_->replace_segments("m", std::vector<Segment>{}));
  EXPECT_TRUE(db_->list_segments("m").value().empty());
}

TEST_F(MeetingDbTest, ReplaceForAnUnknownMeetingFailsOnTheForeignKeyUnlessEmpty) {
  auto r = db_->replace_decisions("ghost", std::vector<Decision>{{.text = "d"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database error: insert dec: FOREIGN KEY constraint failed");
  EXPECT_TRUE(db_->replace_decisions("ghost", std::vector<Decision>{}));
}

TEST_F(MeetingDbTest, ReplacesInsideACallersTransactionRollBackWithIt) {
  insert(meeting("m"));
  ASSERT_TRUE(db_->replace_chapters("m", std::vector<Chapter>{{.title = "kept"}}));
  {
    auto tx = quorix_core::sqlite::Transaction::begin(db_->connection());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->replace_chapters("m", std::vector<Chapter>{{.title = "grouped"}}));
    // A failing replace inside the group undoes only itself.
    ASSERT_FALSE(db_->replace_decisions("ghost", std::vector<Decision>{{.text = "d"}}));
    EXPECT_EQ(db_->list_chapters("m").value().at(0).title, "grouped");
    tx->rollback();
  }
  EXPECT_EQ(db_->list_chapters("m").value().at(0).title, "kept");
}

TEST_F(MeetingDbTest, RenameSpeakerRelabelsOnlyThatMeetingsSpeaker) {
  insert(meeting("m"));
  insert(meeting("other"));
  ASSERT_TRUE(db_->replace_segments(
      "m", std::vector<Segment>{{.speaker_id = "1", .text = "a"}, {.idx = 1, .text = "no speaker"}}));
  ASSERT_TRUE(db_->replace_segments("other", std::vector<Segment>{{.speaker_id = "1", .text = "b"}}));
  ASSERT_TRUE(
      db_->replace_participants("m", std::vector<Participant>{{.speaker_id = "1", .label = "发言人 1"}}));
  ASSERT_TRUE(db_->rename_speaker("m", "1", "Alice"));
  auto segs = db_->list_segments("m").value();
  EXPECT_EQ(segs[0].speaker_label, "Alice");
  EXPECT_EQ(segs[1].speaker_label, std::nullopt);
  EXPECT_EQ(db_->list_segments("other").value()[0].speaker_label, std::nullopt);
  EXPECT_EQ(db_->list_participants("m").value()[0].label, "Alice");
}

TEST_F(MeetingDbTest, ParticipantsComeBackBySpeakerIdBytes) {
  insert(meeting("m"));
  ASSERT_TRUE(db_->replace_participants("m", std::vector<Participant>{{.speaker_id = "2", .label = "b"},
                                                                      {.speaker_id = "10", .label = "c"},
                                                                      {.speaker_id = "1", .label = "a"}}));
  std::vector<std::string> order;
  for (const auto& p : rows_of(db_->list_participants("m"))) order.push_back(p.speaker_id);
  EXPECT_EQ(order, (std::vector<std::string>{"1", "10", "2"}));
}

TEST_F(MeetingDbTest, DeletingAMeetingCascadesButKeepsPendingUploadAndSeedRows) {
  insert(meeting("m"));
  ASSERT_TRUE(db_->replace_segments("m", std::vector<Segment>{{.text = "s"}}));
  ASSERT_TRUE(db_->add_highlight(Highlight{.meeting_id = "m", .text = "h", .kind = "flag"}));
  ASSERT_TRUE(db_->append_chat("m", "user", "q", 5));
  ASSERT_TRUE(db_->upsert_pending_upload("m", "auto", 5));
  sql("INSERT INTO seed_state (key, value, ts) VALUES ('k', '1', 1);");
  ASSERT_TRUE(db_->delete_meeting("m"));
  auto& conn = db_->connection();
  for (const char* table : {"segments", "highlights", "ai_chats"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(int_column(conn, std::string("SELECT COUNT(*) FROM ") + table), std::vector<std::int64_t>{0});
  }
  EXPECT_EQ(int_column(conn, "SELECT COUNT(*) FROM pending_uploads"), std::vector<std::int64_t>{1});
  EXPECT_EQ(int_column(conn, "SELECT COUNT(*) FROM seed_state"), std::vector<std::int64_t>{1});
  EXPECT_TRUE(db_->list_pending_uploads().value().empty());
}

TEST_F(MeetingDbTest, UpdateFieldsStopsAtTheFirstFailureKeepingEarlierOnes) {
  insert(meeting("m"));
  // A trigger stands in for a failing column update.
  sql("CREATE TRIGGER no_end BEFORE UPDATE OF ended_at ON meetings BEGIN SELECT RAISE(ABORT, 'ended_at "
      "refused'); END;");
  MeetingFieldUpdate fields;
  fields.title = "renamed";
  fields.ended_at = 5;
  fields.tldr = "never";
  auto r = db_->update_meeting_fields("m", fields);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database error: update ended_at: ended_at refused");
  auto m = db_->get_meeting("m").value().value();
  EXPECT_EQ(m.title, "renamed");
  EXPECT_EQ(m.summary.has_value(), false);
}

TEST_F(MeetingDbTest, ChatsAndPendingUploads) {
  insert(meeting("m"));
  insert(meeting("n"));
  ASSERT_TRUE(db_->append_chat("m", "user", "question", 10));
  ASSERT_TRUE(db_->append_chat("m", "assistant", "answer", 10));
  auto chats = db_->list_chats("m").value();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].role, "user");
  auto bad = db_->append_chat("ghost", "user", "q", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "database error: insert chat: FOREIGN KEY constraint failed");

  ASSERT_TRUE(db_->upsert_pending_upload("n", "auto", 1));
  ASSERT_TRUE(db_->upsert_pending_upload("m", "auto", 2));
  ASSERT_TRUE(db_->upsert_pending_upload("n", "transcript_only", 3));
  auto pending = db_->list_pending_uploads().value();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(
      to_json_value(pending[0]).dump(),
      R"({"meeting_id":"n","audio_format":"wav","duration_ms":0,"audio_local_path":null,"summary_mode":"transcript_only"})");
  EXPECT_EQ(pending[1].meeting_id, "m");
  ASSERT_TRUE(db_->delete_pending_upload("n"));
  ASSERT_TRUE(db_->delete_pending_upload("n"));
  EXPECT_EQ(db_->list_pending_uploads().value().size(), 1u);
}

TEST_F(MeetingDbTest, SettingsFallBackToTheWholeDefaults) {
  const MeetingSettings defaults;
  EXPECT_EQ(to_json(db_->get_settings().value()), to_json(defaults));
  EXPECT_EQ(
      to_json(defaults),
      R"({"recording_mode":"prompt","record_microphone":true,"record_system_audio":true,)"
      R"("live_caption_enabled":false,"detect_apps":["us.zoom.xos","com.microsoft.teams","com.electron.lark",)"
      R"("com.tencent.meeting"],"notify_ready":true,"notify_detect":true,"notify_upload_failed":true})");
  MeetingSettings saved;
  saved.recording_mode = RecordingMode::Auto;
  saved.detect_apps.clear();
  ASSERT_TRUE(db_->save_settings(saved, 10));
  ASSERT_TRUE(db_->save_settings(saved, 20));
  EXPECT_EQ(to_json(db_->get_settings().value()), to_json(saved));
  EXPECT_EQ(int_column(db_->connection(), "SELECT updated_at FROM meeting_settings"),
            std::vector<std::int64_t>{20});

  const std::string full = to_json(saved);
  const std::pair<const char*, std::string> stored[] = {
      {"missing key", R"({"recording_mode":"auto","record_microphone":false})"},
      {"capitalised mode", std::string(full).replace(full.find("auto"), 4, "Auto")},
      {"repeated key", R"({"notify_ready":false,)" + full.substr(1)},
      {"not JSON", "{"},
  };
  for (const auto& [label, text] : stored) {
    SCOPED_TRACE(label);
    const std::array<quorix_core::sqlite::Value, 1> p{text};
    ASSERT_TRUE(db_->connection().execute("UPDATE meeting_settings SET json = ?1", p));
    EXPECT_EQ(to_json(db_->get_settings().value()), to_json(defaults));
  }
  auto bad_row =
      db_->connection().exec("INSERT INTO meeting_settings (id, json, updated_at) VALUES (2, '{}', 1)");
  EXPECT_FALSE(bad_row);
}

TEST_F(MeetingDbTest, TemplatesListBuiltinsFirstAndUpsertKeepsTheFlag) {
  ASSERT_TRUE(db_->seed_builtin_templates(7));
  ASSERT_TRUE(db_->upsert_template(
      {.id = "u2", .name = "b user", .icon = "x", .system_prompt = "", .user_prompt = ""}, 8));
  ASSERT_TRUE(db_->upsert_template(
      {.id = "u1", .name = "a user", .icon = "x", .system_prompt = "", .user_prompt = ""}, 8));
  ASSERT_TRUE(db_->upsert_template({.id = "general",
                                    .name = "龥 mine",
                                    .icon = "x",
                                    .system_prompt = "p",
                                    .user_prompt = "",
                                    .builtin = false},
                                   9));
  auto list = db_->list_templates().value();
  ASSERT_EQ(list.size(), 14u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_TRUE(list[i].builtin) << list[i].id;
  EXPECT_EQ(list[11].id, "general");  // renamed, still among the built-ins, sorted by name bytes
  EXPECT_EQ(list[12].id, "u1");
  EXPECT_EQ(list[13].id, "u2");
  for (std::size_t i = 1; i < 12; ++i) EXPECT_LT(list[i - 1].name, list[i].name);
  // The next start puts the shipped text back.
  ASSERT_TRUE(db_->seed_builtin_templates(10));
  auto general = db_->list_templates().value();
  auto it = std::find_if(general.begin(), general.end(), [](const auto& t) { return t.id == "general"; });
  ASSERT_NE(it, general.end());
  EXPECT_EQ(it->name, "通用会议");
  EXPECT_TRUE(it->builtin);
  sql("UPDATE meeting_templates SET builtin = 2 WHERE id = 'u1';");
  EXPECT_EQ(db_->list_templates().value().at(0).builtin, true);
}

TEST(MeetingTemplates, BuiltinsAreTheTwelveShippedOnes) {
  auto b = MeetingTemplate::builtins();
  ASSERT_EQ(b.size(), 12u);
  std::vector<std::string> ids;
  for (const auto& t : b) {
    ids.push_back(t.id);
    SCOPED_TRACE(t.id);
    EXPECT_TRUE(t.builtin);
    EXPECT_EQ(t.user_prompt, "");
    EXPECT_EQ(t.icon.size(), 4u);
    EXPECT_TRUE(t.system_prompt.starts_with("你是"));
    EXPECT_TRUE(t.system_prompt.ends_with("。"));
    EXPECT_GE(t.system_prompt.size(), 118u);
    EXPECT_LE(t.system_prompt.size(), 178u);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"general", "client_meeting", "sales_call", "interview",
                                           "brainstorm", "standup", "one_on_one", "lecture", "podcast",
                                           "training", "daily_note", "performance_review"}));
  EXPECT_EQ(b[6].name, "1:1 同步");
  EXPECT_EQ(b[0].icon, "\xF0\x9F\x93\x8B");
  EXPECT_EQ(b[0].system_prompt,
            "你是会议纪要专家。请用结构化的方式输出 TL;DR / 章节 / 待办（含责任人和截止日期）/ 关键决策。"
            "语言保持与原音频一致。");
}

TEST_F(MeetingDbTest, HighlightsAddDeleteAndUnknownMeeting) {
  insert(meeting("m"));
  auto id = db_->add_highlight(
      Highlight{.meeting_id = "m", .start_ms = 9, .end_ms = 1, .text = "h", .kind = "flag"});
  ASSERT_TRUE(id);
  EXPECT_EQ(db_->list_highlights("m").value().at(0).id, *id);
  ASSERT_TRUE(db_->delete_highlight(*id));
  ASSERT_TRUE(db_->delete_highlight(*id));
  EXPECT_TRUE(db_->list_highlights("m").value().empty());
  auto bad = db_->add_highlight(Highlight{.meeting_id = "ghost", .text = "h", .kind = "flag"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "database error: insert hl: FOREIGN KEY constraint failed");
}

TEST_F(MeetingDbTest, IdsByStatus) {
  insert(meeting("a"));
  insert(meeting("b"));
  ASSERT_TRUE(db_->update_meeting_status("b", MeetingStatus::Summarizing));
  EXPECT_TRUE(db_->list_meeting_ids_by_status({}).value().empty());
  const std::vector<std::string> wanted{"summarizing"};
  EXPECT_EQ(db_->list_meeting_ids_by_status(wanted).value(), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace quorix_test
