#include <gtest/gtest.h>

#include "app/commands/history.hpp"
#include "app/commands/registry.hpp"
#include "app/framework/state.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace cmd = quorix_app::commands::history;
using quorix_core::history::HistoryDb;

class HistoryCommandsTest : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    db_.emplace(HistoryDb::open(data_dir() / "history.db").value());
  }
  void TearDown() override {
    db_.reset();
    TempHomeTest::TearDown();
  }
  std::int64_t add(std::int64_t ts, const std::string& text, const std::string& mode) {
    quorix_core::history::NewHistoryRecord r;
    r.timestamp = ts;
    r.mode = mode;
    r.asr_text = text;
    r.refined_text = text;
    r.char_count = static_cast<std::int32_t>(text.size());
    r.word_count = 1;
    r.focused_app_name = "Mail";
    r.focused_app_bundle_id = "com.mail";
    return db_->insert_history(r).value();
  }
  std::optional<HistoryDb> db_;
};

TEST_F(HistoryCommandsTest, EmptyHistoryAnswers) {
  EXPECT_EQ(cmd::count_history(*db_, {}).value(), 0);
  EXPECT_EQ(cmd::query_history(*db_, 0, 50, {}).value(), nlohmann::ordered_json::array());
  EXPECT_EQ(cmd::get_distinct_apps(*db_).value(), nlohmann::ordered_json::array());
  EXPECT_EQ(cmd::get_distinct_modes(*db_).value(), nlohmann::ordered_json::array());
  EXPECT_EQ(cmd::clear_history(*db_).value(), nullptr);
  EXPECT_EQ(cmd::delete_history(*db_, 42).value(), nullptr);
  EXPECT_EQ(cmd::get_stats(*db_, std::nullopt, std::nullopt).value()["session_count"], 0);
}

TEST_F(HistoryCommandsTest, ListingsCountsAndDeletion) {
  const auto first = add(100, "hello", "transcript");
  add(200, "world", "translate");
  const auto third = add(300, "hello again", "transcript");

  cmd::HistoryFilterArgs hello;
  hello.search = "hello";
  EXPECT_EQ(cmd::count_history(*db_, hello).value(), 2);
  auto page = cmd::query_history(*db_, 0, 1, hello).value();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["id"], third);
  EXPECT_EQ(page[0].begin().key(), "id");

  cmd::HistoryFilterArgs dated;
  dated.date_to = 200;
  EXPECT_EQ(cmd::count_history(*db_, dated).value(), 2);

  EXPECT_EQ(cmd::get_distinct_apps(*db_).value().dump(), R"([{"app_name":"Mail","bundle_id":"com.mail"}])");
  EXPECT_EQ(cmd::get_distinct_modes(*db_).value().dump(), R"(["transcript","translate"])");
  auto stats = cmd::get_stats(*db_, 150, std::nullopt).value();
  EXPECT_EQ(stats["session_count"], 2);
  EXPECT_EQ(stats.begin().key(), "session_count");

  EXPECT_EQ(cmd::delete_history(*db_, first).value(), nullptr);
  EXPECT_EQ(cmd::count_history(*db_, {}).value(), 2);
  EXPECT_EQ(cmd::clear_history(*db_).value(), nullptr);
  EXPECT_EQ(cmd::count_history(*db_, {}).value(), 0);
  EXPECT_GT(add(400, "later", "transcript"), third);
}

TEST_F(HistoryCommandsTest, FailuresAnswerWithTheDisplayText) {
  ASSERT_TRUE(db_->connection().exec("DROP TABLE history"));
  EXPECT_EQ(cmd::count_history(*db_, {}).error(), "database error: count history: no such table: history");
  EXPECT_EQ(cmd::query_history(*db_, 0, 10, {}).error(),
            "database error: prepare query: no such table: history");
  EXPECT_EQ(cmd::delete_history(*db_, 1).error(), "database error: delete history: no such table: history");
  EXPECT_EQ(cmd::clear_history(*db_).error(), "database error: clear history: no such table: history");
  EXPECT_EQ(cmd::get_distinct_apps(*db_).error(),
            "database error: get_distinct_apps: no such table: history");
  EXPECT_EQ(cmd::get_distinct_modes(*db_).error(),
            "database error: get_distinct_modes: no such table: history");
  EXPECT_EQ(cmd::get_stats(*db_, std::nullopt, std::nullopt).error(),
            "database error: aggregate stats: no such table: history");
}

// The registered commands, called as the front-end calls them: each decodes its argument record
// and answers over the engine's store.
class HistoryCommandCalls : public quorix_test::CommandFixture {
 protected:
  void TearDown() override {
    state_.engine.reset();
    CommandFixture::TearDown();
  }
  // The answer's JSON, or the failure text as a JSON string marked "error: ".
  nlohmann::ordered_json call(const std::string& name, nlohmann::json args) {
    auto answer = CommandFixture::call(name, std::move(args));
    if (!answer) return "error: " + answer.error();
    return std::get<nlohmann::ordered_json>(*answer);
  }
  HistoryDb& db() { return state_.engine->history_db(); }
  std::int64_t add(std::int64_t ts, const std::string& text, const std::optional<std::string>& bundle) {
    quorix_core::history::NewHistoryRecord r;
    r.timestamp = ts;
    r.mode = "transcript";
    r.asr_text = r.refined_text = text;
    r.focused_app_name = "App";
    r.focused_app_bundle_id = bundle;
    return db().insert_history(r).value();
  }
};

TEST_F(HistoryCommandCalls, EachCommandDecodesItsArgumentsAndAnswers) {
  const auto first = add(100, "hello", "com.mail");
  add(200, "no identifier", std::nullopt);
  const auto third = add(300, "hello again", "com.mail");
  using nlohmann::json;
  struct Case {
    const char* name;
    const char* command;
    json args;
    nlohmann::ordered_json expected;
  };
  const Case cases[] = {
      {"count without arguments counts all", "count_history", json::object(), 3},
      {"count with every filter",
       "count_history",
       {{"appFilter", "com.mail"},
        {"modeFilter", "transcript"},
        {"search", "hello"},
        {"dateFrom", 100},
        {"dateTo", 200}},
       1},
      {"a null bound and an absent one bound nothing", "count_history", {{"dateFrom", nullptr}}, 3},
      {"apps skip the row without an identifier", "get_distinct_apps", json::object(),
       nlohmann::ordered_json::parse(R"([{"app_name":"App","bundle_id":"com.mail"}])")},
      {"modes", "get_distinct_modes", json::object(), nlohmann::ordered_json::parse(R"(["transcript"])")},
      {"a missing required argument names its key", "delete_history", json::object(),
       "error: invalid args `id` for command `delete_history`: command delete_history missing required key "
       "id"},
      {"correction needs its text",
       "correct_history",
       {{"id", first}},
       "error: invalid args `correctedText` for command `correct_history`: command correct_history missing "
       "required "
       "key correctedText"},
      {"correction of an unknown record",
       "correct_history",
       {{"id", 999}, {"correctedText", "x"}},
       "error: history record 999 not found"},
      {"a mistyped bound",
       "get_stats",
       {{"dateTo", "soon"}},
       "error: invalid args `dateTo` for command `get_stats`: invalid type: string \"soon\", expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.command, c.args), c.expected);
  }

  auto page = call("query_history", {{"offset", 1}, {"limit", 1}, {"search", "hello"}});
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["id"], first);

  EXPECT_EQ(call("correct_history", {{"id", third}, {"correctedText", "hello, again"}}), nullptr);
  EXPECT_EQ(db().get_history_record(third).value()->edited_text, "hello, again");
  EXPECT_EQ(call("get_stats", {{"dateFrom", 150}})["session_count"], 2);
  EXPECT_EQ(call("delete_history", {{"id", first}}), nullptr);
  EXPECT_EQ(call("clear_history", json::object()), nullptr);
  EXPECT_EQ(call("count_history", json::object()), 0);
}

}  // namespace
