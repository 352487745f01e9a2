#include <gtest/gtest.h>

#include <fstream>

#include "core/runtime/atomic_file.hpp"
#include "core/serde/serde.hpp"
#include "tests/core/bram_tasks/bram_tasks_fixture.hpp"

namespace {

namespace bt = quorix_core::bram_tasks;
namespace serde = quorix_core::serde;
using quorix_test::at;
using quorix_test::BramTasksTest;

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(UtcTimeText, WritesTheFewestDigitsAndReadsOffsets) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"2025-01-01T00:00:00.120Z", "2025-01-01T00:00:00.120Z"},
      {"2025-01-01T00:00:00.123456Z", "2025-01-01T00:00:00.123456Z"},
      {"2025-01-01T00:00:00.000000001Z", "2025-01-01T00:00:00.000000001Z"},
      {"2025-01-01T00:00:00.5000Z", "2025-01-01T00:00:00.500Z"},
      {"2025-01-01T08:30:00+08:00", "2025-01-01T00:30:00Z"},
      {"2024-12-31T23:00:00-01:30", "2025-01-01T00:30:00Z"},
      {"2025-01-01t00:00:00z", "2025-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = bt::parse_rfc3339(c.in);
    ASSERT_TRUE(t);
    EXPECT_EQ(bt::format_rfc3339(*t), c.out);
  }
  for (const char* bad :
       {"2025-01-01", "2025-01-01T00:00:00", "2025-02-30T00:00:00Z", "2025-01-01T00:00:00.Z",
        "2025-01-01T24:00:00Z", "2025-01-01T00:00:00+0800", "2025-01-01T00:00:00Zx",
        // Valid text, but outside the nanosecond clock's years (the reading used to overflow).
        "9999-12-31T23:59:59.999999999-23:59", "2263-01-01T00:00:00Z", "1600-01-01T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(bt::parse_rfc3339(bad));
  }
}

TEST(TaskRecordsJson, RoundTripKeepsKeyOrderAndNulls) {
  bt::BramTask t;
  t.id = "tsk_1";
  t.name = "n";
  t.instruction = "i";
  t.trigger = bt::TaskTrigger::once(at("2025-01-01T08:00:00+08:00"));
  t.created_at = at("2025-01-01T00:00:00.123Z");
  t.updated_at = t.created_at;
  t.last_run = bt::RunRecord{"s1", at("2025-01-02T00:00:00Z"), std::nullopt, bt::RunStatus::Running, "", {}};
  const std::string json = serde::to_json(t);
  EXPECT_EQ(
      json,
      R"({"id":"tsk_1","name":"n","instruction":"i","skill_slugs":[],"trigger":{"kind":"once","at":"2025-01-01T00:00:00Z"},)"
      R"("enabled":true,"created_at":"2025-01-01T00:00:00.123Z","updated_at":"2025-01-01T00:00:00.123Z",)"
      R"("next_run_at":null,"last_run":{"session_id":"s1","started_at":"2025-01-02T00:00:00Z","ended_at":null,)"
      R"("status":"running","summary":"","error":null},"runs":[],"standing_grant":false})");
  auto back = serde::from_json<bt::BramTask>(json);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, t);
  EXPECT_EQ(serde::to_json(bt::TaskTrigger::manual()), R"({"kind":"manual"})");
  EXPECT_EQ(serde::to_json(bt::TaskTrigger::recurring("0 0 9 * * * *")),
            R"({"kind":"recurring","cron":"0 0 9 * * * *"})");
}

TEST(TaskRecordsJson, DefaultsArrayFormAndReadingErrors) {
  const std::string minimal =
      R"({"trigger":{"kind":"manual","extra":1},"id":"a","name":"n","instruction":"i","created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z","x":[1]})";
  auto t = serde::from_json<bt::BramTask>(minimal);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t->enabled);
  EXPECT_TRUE(t->skill_slugs.empty() && t->runs.empty());
  EXPECT_FALSE(t->next_run_at || t->last_run);

  // By position, only defaulted fields may be left out at the end; an optional without a
  // default is a value the array must hold, null included.
  auto arr = serde::from_json<bt::BramTask>(
      R"(["a","n","i",["s"],{"kind":"recurring","cron":"c"},false,"2025-01-01T00:00:00Z","2025-01-01T00:00:00Z",null,null])");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_FALSE(arr->enabled);
  EXPECT_EQ(arr->trigger.cron, "c");
  EXPECT_FALSE(arr->next_run_at);
  EXPECT_TRUE(arr->runs.empty());
  auto short_task = serde::from_json<bt::BramTask>(
      R"(["a","n","i",["s"],{"kind":"recurring","cron":"c"},false,"2025-01-01T00:00:00Z","2025-01-01T00:00:00Z"])");
  ASSERT_FALSE(short_task);
  EXPECT_NE(short_task.error().message().find("invalid length 8, expected struct BramTask with 12 elements"),
            std::string::npos)
      << short_task.error().message();
  auto run = serde::from_json<bt::RunRecord>(R"(["s","2025-01-01T00:00:00Z",null,"failed","",null])");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->summary, "");

  struct Bad {
    const char* label;
    const char* json;
    const char* starts;
  };
  const Bad bad[] = {
      {"key twice",
       R"({"session_id":"a","session_id":"b","started_at":"2025-01-01T00:00:00Z","status":"running"})",
       "duplicate field `session_id`"},
      {"missing key", R"({"session_id":"a","status":"running"})", "missing field `started_at`"},
      {"unknown status", R"({"session_id":"a","started_at":"2025-01-01T00:00:00Z","status":"done"})",
       "unknown variant `done`, expected one of `running`, `success`, `failed`, `cancelled`"},
      {"wrong type", R"({"session_id":1,"started_at":"2025-01-01T00:00:00Z","status":"running"})",
       "invalid type: integer `1`, expected a string"},
      {"not a time", R"({"session_id":"a","started_at":"yesterday","status":"running"})",
       "invalid value: string \"yesterday\", expected an RFC 3339 date-time"},
      {"surplus", R"(["s","2025-01-01T00:00:00Z",null,"failed","",null,7])",
       "invalid length 7, expected fewer elements in array"},
      {"too short", R"(["s"])", "invalid length 1, expected struct RunRecord with 6 elements"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.label);
    auto r = serde::from_json<bt::RunRecord>(b.json);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(b.starts)) << r.error().message();
  }
  auto weekly = serde::from_json<bt::TaskTrigger>(R"({"kind":"weekly"})");
  ASSERT_FALSE(weekly);
  EXPECT_TRUE(weekly.error().message().starts_with(
      "unknown variant `weekly`, expected one of `manual`, `once`, `recurring`"))
      << weekly.error().message();
}

TEST_F(BramTasksTest, LoadingStartsEmptyAndKeepsUnreadableFilesAside) {
  struct Case {
    const char* label;
    std::optional<std::string> content;
    bool kept_aside;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"unknown trigger kind",
       R"({"version":1,"tasks":[{"id":"a","name":"n","instruction":"i","trigger":{"kind":"weekly"},"created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z"}]})",
       true},
      {"not JSON", "{", true},
      {"not UTF-8", std::string("{\"version\":1,\"tasks\":[],\"x\":\"\xff\"}"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bt::reset_for_testing();
    std::filesystem::remove_all(data_dir());
    if (c.content) write_text(tasks_file(), *c.content);
    auto tasks = bt::list();
    ASSERT_TRUE(tasks);
    EXPECT_TRUE(tasks->empty());
    auto bad = data_dir() / "bram_tasks.json.bad";
    EXPECT_EQ(std::filesystem::exists(bad), c.kept_aside);
    if (c.kept_aside) {
      EXPECT_EQ(quorix_core::runtime::read_regular_file(bad).value(), *c.content);
    }
    // The first change writes a fresh file and leaves the kept one alone.
    make(bt::TaskTrigger::manual());
    EXPECT_TRUE(std::filesystem::exists(tasks_file()));
    if (c.kept_aside) EXPECT_EQ(quorix_core::runtime::read_regular_file(bad).value(), *c.content);
  }
}

TEST_F(BramTasksTest, SavingKeepsVersionDropsUnknownKeysAndLeavesNoTemporaryFile) {
  write_text(
      tasks_file(),
      R"({"version":7,"tasks":[{"id":"a","name":"n","instruction":"i","trigger":{"kind":"manual"},"created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z","old_key":true}]})");
  ASSERT_EQ(bt::list().value().size(), 1u);
  make(bt::TaskTrigger::manual());
  make(bt::TaskTrigger::manual());
  const std::string text = quorix_core::runtime::read_regular_file(tasks_file()).value();
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 7,\n  \"tasks\": [\n    {\n      \"id\": \"a\",")) << text;
  EXPECT_EQ(text.find("old_key"), std::string::npos);
  EXPECT_TRUE(text.ends_with("}")) << text;
  EXPECT_NE(text.find("\"skill_slugs\": []"), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(data_dir()))
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  auto reread = serde::from_json<bt::BramTasksFile>(text);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->version, 7u);
  EXPECT_EQ(reread->tasks.size(), 3u);
}

// A file written before tasks could hold a standing grant loads, keeps its tasks ungranted and
// reads back the same after a save; the grant is kept across a reload and set by edits.
TEST_F(BramTasksTest, TheStandingGrantIsOptionalInTheFileAndFollowsEdits) {
  const std::string old_file = R"({
  "version": 1,
  "tasks": [
    {
      "id": "tsk_old",
      "name": "old",
      "instruction": "tidy up",
      "skill_slugs": [],
      "trigger": {
        "kind": "manual"
      },
      "enabled": true,
      "created_at": "2025-01-01T00:00:00Z",
      "updated_at": "2025-01-01T00:00:00Z",
      "next_run_at": null,
      "last_run": null,
      "runs": []
    }
  ]
})";
  write_text(tasks_file(), old_file);
  auto loaded = bt::list().value();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_FALSE(loaded[0].standing_grant);

  bt::CreateTaskArgs granted{"granted", "write the report", {}, bt::TaskTrigger::manual(), true};
  const auto made = bt::create(granted);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->standing_grant);
  const std::string saved = quorix_core::runtime::read_regular_file(tasks_file()).value();
  // The old task is written back as it was, with the grant it never had spelled out.
  const auto body_start = old_file.find("    {");
  const auto body_end = old_file.find("\"runs\": []") + std::string_view("\"runs\": []").size();
  const std::string old_body = old_file.substr(body_start, body_end - body_start);
  EXPECT_NE(saved.find(old_body + ",\n      \"standing_grant\": false\n    },"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"standing_grant\": true"), std::string::npos) << saved;

  bt::reset_for_testing();
  auto reread = bt::list().value();
  ASSERT_EQ(reread.size(), 2u);
  EXPECT_EQ(reread[0], loaded[0]);
  EXPECT_EQ(reread[1], *made);

  // An edit replaces the grant: given, it is set; left out, it is withdrawn.
  struct Edit {
    const char* args;
    bool grant;
  };
  for (
      const Edit e :
      {Edit{
           R"({"id":"tsk_old","name":"old","instruction":"i","trigger":{"kind":"manual"},"standing_grant":true})",
           true},
       Edit{R"({"id":"tsk_old","name":"old","instruction":"i","trigger":{"kind":"manual"}})", false}}) {
    SCOPED_TRACE(e.args);
    auto args = serde::from_json<bt::UpdateTaskArgs>(e.args);
    ASSERT_TRUE(args) << args.error().message();
    auto updated = bt::update(*args);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->standing_grant, e.grant);
    bt::reset_for_testing();
    EXPECT_EQ(reload("tsk_old").standing_grant, e.grant);
  }
  auto create_args =
      serde::from_json<bt::CreateTaskArgs>(R"({"name":"n","instruction":"i","trigger":{"kind":"manual"}})");
  ASSERT_TRUE(create_args) << create_args.error().message();
  EXPECT_FALSE(create_args->standing_grant);
}

TEST_F(BramTasksTest, SaveFailuresNameTheirStepAndChangeNothing) {
  auto kept = make(bt::TaskTrigger::manual(), "kept");
  // The data folder becomes a file: the folder cannot be made.
  std::filesystem::remove_all(data_dir());
  write_text(home() / "placeholder", "");
  std::filesystem::rename(home() / "placeholder", data_dir());
  auto created = bt::create({"new", "x", {}, bt::TaskTrigger::manual()});
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().starts_with("create quorix dir: ")) << created.error();
  auto listed = bt::list().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, kept.id);
  auto disabled = bt::set_enabled(kept.id, false);
  ASSERT_FALSE(disabled);
  EXPECT_TRUE(reload(kept.id).enabled);

  // A folder in place of the tasks file: the temporary file is written, the rename fails.
  std::filesystem::remove(data_dir());
  std::filesystem::create_directories(tasks_file() / "inside");
  auto renamed = bt::remove(kept.id);
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().starts_with("rename: ")) << renamed.error();
  EXPECT_EQ(bt::list().value().size(), 1u);
  for (const auto& entry : std::filesystem::directory_iterator(data_dir()))
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();

  // A read-only folder: the temporary file cannot be made.
  if (::geteuid() != 0) {
    std::filesystem::remove_all(tasks_file());
    std::filesystem::permissions(data_dir(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto unwritable = bt::remove(kept.id);
    std::filesystem::permissions(data_dir(), std::filesystem::perms::owner_all);
    ASSERT_FALSE(unwritable);
    EXPECT_TRUE(unwritable.error().starts_with("write tmp: ")) << unwritable.error();
  }
}

TEST_F(BramTasksTest, ALockHolderThatThrowsPoisonsTheStore) {
  make(bt::TaskTrigger::once(at("2025-06-10T09:00:00+02:00")));
  EXPECT_THROW(bt::run_locked_for_testing([](bt::BramTasksFile&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  const std::string poisoned = "store poisoned: poisoned lock: another task failed inside";
  EXPECT_EQ(bt::list().error(), poisoned);
  EXPECT_EQ(bt::get("x").error(), poisoned);
  EXPECT_EQ(bt::create({"n", "i", {}, bt::TaskTrigger::manual()}).error(), poisoned);
  EXPECT_EQ(bt::mark_run_finished("s", bt::RunStatus::Success, "", std::nullopt).error(), poisoned);
  EXPECT_TRUE(bt::due_tasks(bt::utc_now()).empty());
  bt::recompute_recurring_next_runs();  // does nothing, throws nothing
  // An ordinary error does not poison.
  bt::reset_for_testing();
  EXPECT_FALSE(bt::remove("nope"));
  EXPECT_TRUE(bt::list());
}

}  // namespace
