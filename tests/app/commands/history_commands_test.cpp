#include <gtest/gtest.h>

#include "app/commands/history.hpp"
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
  EXPECT_EQ(cmd::query_history(*db_, 0, 10, {}).error(), "database error: prepare query: no such table: history");
  EXPECT_EQ(cmd::delete_history(*db_, 1).error(), "database error: delete history: no such table: history");
  EXPECT_EQ(cmd::clear_history(*db_).error(), "database error: clear history: no such table: history");
  EXPECT_EQ(cmd::get_distinct_apps(*db_).error(), "database error: get_distinct_apps: no such table: history");
  EXPECT_EQ(cmd::get_distinct_modes(*db_).error(), "database error: get_distinct_modes: no such table: history");
  EXPECT_EQ(cmd::get_stats(*db_, std::nullopt, std::nullopt).error(),
            "database error: aggregate stats: no such table: history");
}

}  // namespace
