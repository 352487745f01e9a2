// The meeting commands through the dispatcher, over a real meetings.db in a temporary HOME.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

#include "app/commands/meeting.hpp"
#include "core/config/config.hpp"
#include "core/runtime/clock.hpp"
#include "tests/app/commands/command_fixture.hpp"

namespace quorix_test {
namespace {

using quorix_app::commands::meeting::close_meetings_db;
using quorix_app::commands::meeting::db;
using quorix_app::commands::meeting::format_duration;
using quorix_app::commands::meeting::mark_failed;
using namespace quorix_core::meeting;
using nlohmann::json;

// 2026-03-03 06:05:00 UTC, 14:05 in a UTC+8 zone.
constexpr std::int64_t kFixedNow = 1772517900;

class MeetingCommandsTest : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    close_meetings_db();  // the store follows this test's HOME
  }
  void TearDown() override {
    close_meetings_db();
    quorix_core::runtime::set_clock_for_testing(nullptr);
    CommandFixture::TearDown();
  }

  // The JSON answer of a call that must succeed.
  nlohmann::ordered_json ok(const std::string& name, json args) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    if (!r) return nullptr;
    return std::get<0>(*r);
  }
  // The failure text of a call that must fail.
  std::string err(const std::string& name, json args) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r) << name << " succeeded";
    return r ? std::string() : r.error();
  }
  std::string create(json input = json::object()) {
    return ok("meeting_create", {{"input", input}}).get<std::string>();
  }
};

TEST_F(MeetingCommandsTest, CreateWithNothingGivenUsesTheDefaultsUnderAFixedClockAndZone) {
  quorix_core::runtime::ManualClock clock{
      std::chrono::system_clock::time_point(std::chrono::seconds(kFixedNow))};
  quorix_core::runtime::set_clock_for_testing(&clock);
  ScopedEnv tz("TZ", "CST-8");
  const std::string id = create();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');  // version 4
  auto detail = ok("meeting_get", {{"meetingId", id}});
  const auto& m = detail["meeting"];
  EXPECT_EQ(m["title"], "会议 03-03 14:05");
  EXPECT_EQ(m["template"], "general");
  EXPECT_EQ(m["language"], "auto");
  EXPECT_EQ(m["audio_format"], "wav");
  EXPECT_EQ(m["status"], "recording");
  EXPECT_EQ(m["created_at"], kFixedNow);
  EXPECT_EQ(m["started_at"], kFixedNow);
  EXPECT_TRUE(m["ended_at"].is_null());
  EXPECT_EQ(m["duration_ms"], 0);
  EXPECT_TRUE(m["summary"].is_null());
  for (const char* list : {"segments", "participants", "action_items", "decisions", "chapters", "highlights"})
    EXPECT_EQ(detail[list], nlohmann::ordered_json::array()) << list;
  // A given empty title stays empty.
  auto given = create({{"title", ""}, {"template", "standup"}});
  EXPECT_EQ(ok("meeting_get", {{"meetingId", given}})["meeting"]["title"], "");
  EXPECT_TRUE(ok("meeting_get", {{"meetingId", "nope"}}).is_null());
  EXPECT_TRUE(ok("meeting_get_mindmap", {{"meetingId", "nope"}}).is_null());
}

TEST_F(MeetingCommandsTest, StoreFailuresAndArgumentErrorsReachTheFrontEndAsText) {
  const std::string id = create();
  struct Case {
    const char* label;
    const char* command;
    json args;
    std::string want;
  };
  const Case cases[] = {
      {"highlight for an unknown meeting",
       "meeting_add_highlight",
       {{"input", {{"meeting_id", "ghost"}, {"start_ms", 1}, {"end_ms", 2}, {"text", "t"}}}},
       "database error: insert hl: FOREIGN KEY constraint failed"},
      {"highlight without text",
       "meeting_add_highlight",
       {{"input", {{"meeting_id", id}, {"start_ms", 1}, {"end_ms", 2}}}},
       "invalid args `input` for command `meeting_add_highlight`: missing field `text`"},
      {"fractional start",
       "meeting_add_highlight",
       {{"input", {{"meeting_id", id}, {"start_ms", 1.5}, {"end_ms", 2}, {"text", "t"}}}},
       "invalid args `input` for command `meeting_add_highlight`: "},
      {"template without a name",
       "meeting_save_template",
       {{"input", {{"icon", "x"}, {"system_prompt", ""}, {"user_prompt", ""}}}},
       "invalid args `input` for command `meeting_save_template`: missing field `name`"},
      {"template id as a number",
       "meeting_save_template",
       {{"input", {{"id", 3}, {"name", "n"}, {"icon", "x"}, {"system_prompt", ""}, {"user_prompt", ""}}}},
       "invalid args `input` for command `meeting_save_template`: invalid type"},
      {"export of an unknown meeting",
       "meeting_export_markdown",
       {{"meetingId", "ghost"}},
       "meeting not found"},
      {"missing meeting id", "meeting_list_segments", json::object(),
       "invalid args `meetingId` for command `meeting_list_segments`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(err(c.command, c.args).starts_with(c.want)) << err(c.command, c.args);
  }
  EXPECT_TRUE(ok("meeting_list_highlights", {{"meetingId", id}}).empty());
}

TEST_F(MeetingCommandsTest, HighlightsToDosSpeakersAndMarkFailed) {
  const std::string id = create();
  auto hl = ok("meeting_add_highlight",
               {{"input", {{"meeting_id", id}, {"start_ms", 5}, {"end_ms", 1}, {"text", "t"}}}});
  ASSERT_TRUE(hl.is_number_integer());
  auto listed = ok("meeting_list_highlights", {{"meetingId", id}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["kind"], "flag");
  EXPECT_EQ(listed[0]["id"], hl);
  EXPECT_TRUE(ok("meeting_delete_highlight", {{"id", hl}}).is_null());

  {
    auto guard = db();
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_TRUE((*guard)->replace_action_items(id, std::vector<ActionItem>{{.text = "a"}}));
    ASSERT_TRUE((*guard)->replace_segments(id, std::vector<Segment>{{.speaker_id = "1", .text = "x"}}));
    ASSERT_TRUE(
        (*guard)->replace_participants(id, std::vector<Participant>{{.speaker_id = "1", .label = "1"}}));
    ASSERT_TRUE((*guard)->upsert_pending_upload(id, "auto", 1));
  }
  auto item = ok("meeting_list_action_items", {{"meetingId", id}})[0]["id"];
  EXPECT_TRUE(ok("meeting_toggle_action_item", {{"id", item}, {"completed", true}}).is_null());
  EXPECT_EQ(ok("meeting_list_action_items", {{"meetingId", id}})[0]["completed"], true);
  EXPECT_TRUE(
      ok("meeting_rename_speaker", {{"meetingId", id}, {"speakerId", "1"}, {"label", "Ann"}}).is_null());
  EXPECT_EQ(ok("meeting_list_segments", {{"meetingId", id}})[0]["speaker_label"], "Ann");
  EXPECT_EQ(ok("meeting_list_participants", {{"meetingId", id}})[0]["label"], "Ann");

  EXPECT_TRUE(ok("meeting_mark_failed", {{"meetingId", id}, {"message", "upload lost"}}).is_null());
  auto m = ok("meeting_get", {{"meetingId", id}})["meeting"];
  EXPECT_EQ(m["status"], "failed");
  EXPECT_EQ(m["error_message"], "upload lost");
  auto guard = db();
  ASSERT_TRUE(guard);
  EXPECT_TRUE((*guard)->list_pending_uploads().value().empty());
}

TEST_F(MeetingCommandsTest, ListDefaultsToFiftyNewestAndRenameDeleteWork) {
  {
    auto guard = db();
    ASSERT_TRUE(guard);
    for (int i = 0; i < 60; ++i) {
      Meeting m;
      m.id = fmt::format("m{:02}", i);
      m.title = "t";
      m.started_at = m.created_at = i;
      ASSERT_TRUE((*guard)->insert_meeting(m));
    }
  }
  auto all = ok("meeting_list", json::object());
  ASSERT_EQ(all.size(), 50u);  // of 62: these 60 and the two guide meetings, which are the newest
  EXPECT_EQ(ok("meeting_list", {{"limit", 0}}).size(), 0u);
  EXPECT_EQ(ok("meeting_list", {{"offset", 60}, {"limit", nullptr}}).size(), 2u);
  EXPECT_TRUE(ok("meeting_rename", {{"meetingId", "m00"}, {"title", "renamed"}}).is_null());
  EXPECT_EQ(ok("meeting_list", {{"search", "renamed"}})[0]["id"], "m00");
  EXPECT_TRUE(ok("meeting_delete", {{"meetingId", "m00"}}).is_null());
  EXPECT_TRUE(ok("meeting_list", {{"search", "renamed"}}).empty());
  EXPECT_TRUE(ok("meeting_set_template", {{"meetingId", "ghost"}, {"template", "x"}}).is_null());
}

TEST_F(MeetingCommandsTest, SettingsDefaultsRejectionsAndAStoredRowMissingAKey) {
  auto defaults = ok("meeting_get_settings", json::object());
  EXPECT_EQ(defaults["recording_mode"], "prompt");
  EXPECT_EQ(defaults["detect_apps"].size(), 4u);
  auto changed = json::parse(defaults.dump());
  changed["recording_mode"] = "auto";
  changed["detect_apps"] = json::array();
  EXPECT_TRUE(ok("meeting_save_settings", {{"settings", changed}}).is_null());

  auto partial = changed;
  partial.erase("notify_upload_failed");
  EXPECT_EQ(
      err("meeting_save_settings", {{"settings", partial}}),
      "invalid args `settings` for command `meeting_save_settings`: missing field `notify_upload_failed`");
  auto capital = changed;
  capital["recording_mode"] = "Auto";
  EXPECT_TRUE(err("meeting_save_settings", {{"settings", capital}}).find("unknown variant `Auto`") !=
              std::string::npos);
  auto stored = ok("meeting_get_settings", json::object());
  EXPECT_EQ(stored["recording_mode"], "auto");
  EXPECT_TRUE(stored["detect_apps"].empty());
  {
    auto guard = db();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(
        (*guard)->connection().exec("UPDATE meeting_settings SET json = '{\"recording_mode\":\"auto\"}'"));
  }
  EXPECT_EQ(ok("meeting_get_settings", json::object()).dump(), defaults.dump());
}

TEST_F(MeetingCommandsTest, EditedBuiltinStaysBuiltinAndFirstThenRevertsAtTheNextOpen) {
  const json tpl = {
      {"id", "general"}, {"name", "龥 mine"}, {"icon", "x"}, {"system_prompt", "p"}, {"user_prompt", "u"}};
  EXPECT_EQ(ok("meeting_save_template", {{"input", tpl}}), "general");
  auto fresh =
      ok("meeting_save_template",
         {{"input",
           {{"id", nullptr}, {"name", "aaa"}, {"icon", "i"}, {"system_prompt", ""}, {"user_prompt", ""}}}});
  ASSERT_EQ(fresh.get<std::string>().size(), 36u);
  auto list = ok("meeting_list_templates", json::object());
  ASSERT_EQ(list.size(), 13u);
  EXPECT_EQ(list[11]["id"], "general");
  EXPECT_EQ(list[11]["builtin"], true);
  EXPECT_EQ(list[12]["id"], fresh);
  close_meetings_db();  // a new start of the application
  list = ok("meeting_list_templates", json::object());
  auto it = std::find_if(list.begin(), list.end(), [](const auto& t) { return t["id"] == "general"; });
  ASSERT_NE(it, list.end());
  EXPECT_EQ((*it)["name"], "通用会议");
  EXPECT_EQ(list.back()["name"], "aaa");
}

TEST_F(MeetingCommandsTest, AStoreThatCannotOpenIsReportedAndTriedAgain) {
  // A plain file where the data folder should be.
  std::filesystem::remove_all(data_dir());
  { std::ofstream(data_dir()) << "x"; }
  auto text = err("meeting_list", json::object());
  EXPECT_TRUE(text.starts_with("open meetings.db: database error: open meetings db ")) << text;
  std::filesystem::remove(data_dir());
  EXPECT_TRUE(call("meeting_list", json::object()).has_value());
}

TEST(MeetingExport, FormatDuration) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0s"},
      {7'000, "7s"},
      {59'999, "59s"},
      {60'000, "1m00s"},
      {727'000, "12m07s"},
      {3'599'999, "59m59s"},
      {3'600'000, "1h00m"},
      {3'900'000, "1h05m"},
      {5'430'000, "1h30m"},
      {7'260'500, "2h01m"},
  };
  for (const auto& [ms, want] : cases) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(format_duration(ms), want);
  }
}

TEST_F(MeetingCommandsTest, ExportIsTheGoldenDocument) {
  ScopedEnv tz("TZ", "CST-8");
  {
    auto guard = db();
    ASSERT_TRUE(guard) << guard.error();
    Meeting m;
    m.id = "x";
    m.title = "周会";
    m.created_at = m.started_at = kFixedNow;
    m.duration_ms = 3'900'000;
    m.template_id = "standup";
    m.summary = MeetingSummary{.tldr = "要点"};
    ASSERT_TRUE((*guard)->insert_meeting(m));
    ASSERT_TRUE((*guard)->replace_participants(
        "x",
        std::vector<Participant>{{.speaker_id = "1", .label = "A", .talk_ratio = 0.25, .talk_ms = 90'000},
                                 {.speaker_id = "2",
                                  .label = "B",
                                  .talk_ratio = std::numeric_limits<double>::infinity(),
                                  .talk_ms = 0}}));
    ASSERT_TRUE((*guard)->replace_action_items(
        "x", std::vector<ActionItem>{{.text = "T", .due_date = ""},
                                     {.text = "T", .assignee = "B", .due_date = "D", .completed = true}}));
    ASSERT_TRUE((*guard)->replace_decisions("x", std::vector<Decision>{{.text = "定了"}}));
    ASSERT_TRUE((*guard)->replace_chapters(
        "x", std::vector<Chapter>{
                 {.idx = 0, .title = "开场", .start_ms = 0, .end_ms = 65'000},
                 {.idx = 1, .title = "正题", .start_ms = 65'000, .end_ms = 3'900'000, .summary = "讨论"}}));
    ASSERT_TRUE((*guard)->replace_segments(
        "x", std::vector<Segment>{
                 {.idx = 0, .start_ms = 0, .speaker_id = "1", .speaker_label = "A", .text = "你好"},
                 {.idx = 1, .start_ms = 61'000, .speaker_id = "2", .text = "嗯"},
                 {.idx = 2, .start_ms = 3'600'000, .text = "?"}}));
  }
  const std::string want =
      "# 周会\n\n"
      "- 时间：2026-03-03 14:05\n- 时长：1h05m\n- 模板：standup\n\n"
      "## TL;DR\n\n要点\n\n"
      "## 参会人\n\n- A （25% · 1m30s）\n- B （inf% · 0s）\n\n"
      "## 待办\n\n- [ ] T _(@未指派)_\n- [x] T _(@B · D)_\n\n"
      "## 关键决策\n\n- 定了\n\n"
      "## 章节\n\n### 开场 · 0s-1m05s\n\n\n\n### 正题 · 1m05s-1h05m\n\n讨论\n\n"
      "## 完整转写\n\n**[0s] A**：你好\n\n**[1m01s] 2**：嗯\n\n**[1h00m] ?**：?\n\n";
  EXPECT_EQ(ok("meeting_export_markdown", {{"meetingId", "x"}}), want);

  // A new meeting without notes: the title and the three facts only.
  const std::string bare = create({{"title", "空"}});
  auto text = ok("meeting_export_markdown", {{"meetingId", bare}}).get<std::string>();
  EXPECT_TRUE(text.starts_with("# 空\n\n- 时间：")) << text;
  EXPECT_TRUE(text.ends_with("\n- 时长：0s\n- 模板：general\n\n")) << text;
}

// A failed upload whose recording is still on disk stays an interrupted upload, so the next start
// tries it again; without the recording, and for failures the transcription itself reports, the
// meeting is given up.
TEST_F(MeetingCommandsTest, MarkFailedKeepsThePendingUploadOfARecordingStillOnDisk) {
  struct Case {
    const char* name;
    bool write_recording;
    bool through_command;
    bool kept;
  };
  const Case cases[] = {
      {"recording on disk, failure from the front-end", true, true, true},
      {"recording missing, failure from the front-end", false, true, false},
      {"recording on disk, failure from the transcription", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = quorix_core::config::config_dir() / "meetings" / c.name / "audio.webm";
    std::filesystem::create_directories(file.parent_path());
    if (c.write_recording) std::ofstream(file) << "recorded bytes";
    const std::string id = create({{"audio_format", "webm"}, {"audio_local_path", file.string()}});
    ok("meeting_mark_uploading", {{"meetingId", id}, {"durationMs", 5000}, {"mode", "auto"}});
    if (c.through_command)
      ok("meeting_mark_failed", {{"meetingId", id}, {"message", "[storage-put] 存储 PUT HTTP 500"}});
    else
      ASSERT_TRUE(mark_failed(id, "音频静音，未识别到任何语音"));
    EXPECT_EQ(ok("meeting_get", {{"meetingId", id}})["meeting"]["status"], "failed");
    const auto pending = ok("meeting_list_orphaned_uploads", json::object());
    const bool listed =
        std::any_of(pending.begin(), pending.end(), [&](const auto& p) { return p["meeting_id"] == id; });
    EXPECT_EQ(listed, c.kept);
    EXPECT_EQ(std::filesystem::exists(file), c.write_recording) << "the recording is never deleted";
  }
}
}  // namespace
}  // namespace quorix_test
