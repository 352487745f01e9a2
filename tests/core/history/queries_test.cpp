#include <gtest/gtest.h>

#include "core/history/json.hpp"
#include "core/history/where_clause.hpp"
#include "tests/core/history/history_fixture.hpp"

namespace {

using quorix_core::history::AppInfo;
using quorix_core::history::HistoryQuery;
using quorix_core::sqlite::Value;
using namespace quorix_test;

TEST(HistoryWhereClause, BuildsOneTermPerFilterWithValuesInOrder) {
  auto none = quorix_core::history::build_where_clause(HistoryQuery{});
  EXPECT_EQ(none.text, " WHERE 1=1");
  EXPECT_TRUE(none.values.empty());

  HistoryQuery all;
  all.date_from = 10;
  all.date_to = 20;
  all.app_filter = "com.app";
  all.mode_filter = "translate";
  all.search = "50%_off";
  auto clause = quorix_core::history::build_where_clause(all);
  EXPECT_EQ(
      clause.text,
      " WHERE 1=1 AND focused_app_bundle_id = ? AND mode = ? AND (refined_text LIKE ? OR asr_text LIKE ?)"
      " AND timestamp >= ? AND timestamp <= ?");
  EXPECT_EQ(clause.values,
            (std::vector<Value>{std::string("com.app"), std::string("translate"), std::string("%50%_off%"),
                                std::string("%50%_off%"), std::int64_t{10}, std::int64_t{20}}));

  auto dates = quorix_core::history::build_date_where(std::nullopt, 5);
  EXPECT_EQ(dates.text, " WHERE 1=1 AND timestamp <= ?");
  EXPECT_EQ(dates.values, (std::vector<Value>{std::int64_t{5}}));
}

class HistoryQueryTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    ids_.push_back(add(100, "hello world", "transcript", "com.a"));                    // 0
    ids_.push_back(add(200, "café au lait", "translate", "com.b"));                    // 1
    ids_.push_back(add(300, "50 percent", "transcript", std::nullopt));                // 2
    ids_.push_back(add(400, "plain", "translate", "com.a", 1, 1000, "HELLO spoken"));  // 3
    ids_.push_back(add(500, "axb", "transcript", "com.b"));                            // 4
  }
  // Ids of a full listing, and its count, for one filter.
  std::vector<std::int64_t> ids_of(HistoryQuery q) {
    q.limit = -1;
    auto rows = db().query_history(q);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::int64_t> out;
    for (const auto& r : rows.value_or(std::vector<quorix_core::history::HistoryRecord>{}))
      out.push_back(r.id);
    EXPECT_EQ(db().count_history(q).value_or(-1), static_cast<std::int64_t>(out.size()));
    return out;
  }
  std::vector<std::int64_t> pick(std::initializer_list<int> idx) {
    std::vector<std::int64_t> out;
    for (int i : idx) out.push_back(ids_[i]);
    return out;
  }
  std::vector<std::int64_t> ids_;
};

TEST_F(HistoryQueryTest, FiltersSelectTheMatchingRowsNewestFirst) {
  struct Case {
    const char* name;
    HistoryQuery query;
    std::vector<int> expected;
  };
  auto q = [](auto fill) {
    HistoryQuery h;
    fill(h);
    return h;
  };
  const std::vector<Case> cases = {
      {"none", {}, {4, 3, 2, 1, 0}},
      {"app", q([](auto& h) { h.app_filter = "com.a"; }), {3, 0}},
      {"mode", q([](auto& h) { h.mode_filter = "translate"; }), {3, 1}},
      {"search refined, ASCII case folded", q([](auto& h) { h.search = "WORLD"; }), {0}},
      {"search recognised text", q([](auto& h) { h.search = "hello"; }), {3, 0}},
      {"search non-ASCII case kept", q([](auto& h) { h.search = "CAFÉ"; }), {}},
      {"search non-ASCII exact", q([](auto& h) { h.search = "café"; }), {1}},
      {"empty search", q([](auto& h) { h.search = ""; }), {4, 3, 2, 1, 0}},
      {"percent is a wildcard", q([](auto& h) { h.search = "0%t"; }), {2}},
      {"underscore is one character", q([](auto& h) { h.search = "a_b"; }), {4}},
      {"from inclusive", q([](auto& h) { h.date_from = 400; }), {4, 3}},
      {"to inclusive", q([](auto& h) { h.date_to = 200; }), {1, 0}},
      {"from after to",
       q([](auto& h) {
         h.date_from = 300;
         h.date_to = 200;
       }),
       {}},
      {"all five",
       q([](auto& h) {
         h.app_filter = "com.a";
         h.mode_filter = "translate";
         h.search = "hello";
         h.date_from = 400;
         h.date_to = 400;
       }),
       {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> expected;
    for (int i : c.expected) expected.push_back(ids_[i]);
    EXPECT_EQ(ids_of(c.query), expected);
  }
}

TEST_F(HistoryQueryTest, PagesByLimitAndOffset) {
  auto page = [&](std::int64_t offset, std::int64_t limit) {
    HistoryQuery h;
    h.offset = offset;
    h.limit = limit;
    const auto rows = db().query_history(h).value();
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(page(1, 2), pick({3, 2}));
  EXPECT_TRUE(page(0, 0).empty());
  EXPECT_EQ(page(3, -1), pick({1, 0}));
  EXPECT_EQ(page(-5, 2), pick({4, 3}));
  HistoryQuery paged;
  paged.offset = 1;
  paged.limit = 1;
  EXPECT_EQ(db().count_history(paged).value(), 5);  // the count ignores the page
}

TEST_F(HistoryQueryTest, SingleRecordDeleteAndDistinctLists) {
  EXPECT_EQ(db().get_history_record(9999).value(), std::nullopt);
  EXPECT_TRUE(db().delete_history(9999));
  auto rec = db().get_history_record(ids_[1]).value();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->refined_text, "café au lait");
  EXPECT_EQ(rec->focused_app_bundle_id, "com.b");

  add(600, "x", "Zeta", "com.c");
  auto apps = db().get_distinct_apps().value();
  EXPECT_EQ(apps,
            (std::vector<AppInfo>{{"App com.a", "com.a"}, {"App com.b", "com.b"}, {"App com.c", "com.c"}}));
  EXPECT_EQ(db().get_distinct_modes().value(), (std::vector<std::string>{"Zeta", "transcript", "translate"}));

  ASSERT_TRUE(db().delete_history(ids_[0]));
  EXPECT_EQ(db().get_history_record(ids_[0]).value(), std::nullopt);
  EXPECT_EQ(db().count_history({}).value(), 5);
}

TEST_F(HistoryTest, EmptyHistoryHasEmptyLists) {
  EXPECT_TRUE(db().get_distinct_apps().value().empty());
  EXPECT_TRUE(db().get_distinct_modes().value().empty());
  add(1, "no app");
  EXPECT_TRUE(db().get_distinct_apps().value().empty());
}

// A row may carry an application name without a bundle identifier (written by hand, or by an
// earlier build). The filter menu matches identifiers, so such a row has no entry; the rows
// around it are still listed, and the listing does not fail.
TEST_F(HistoryTest, DistinctAppsSkipRowsWithoutABundleId) {
  add(1, "mail", "transcript", "com.mail");
  exec(
      "INSERT INTO history (timestamp, duration_ms, asr_text, refined_text, char_count, word_count, "
      "focused_app_name) "
      "VALUES (2, 0, 'a', 'b', 1, 1, 'Named')");
  add(3, "zed", "transcript", "com.zed");
  auto apps = db().get_distinct_apps();
  ASSERT_TRUE(apps) << apps.error().message();
  EXPECT_EQ(*apps, (std::vector<AppInfo>{{"App com.mail", "com.mail"}, {"App com.zed", "com.zed"}}));
  nlohmann::ordered_json listed = *apps;
  EXPECT_EQ(
      listed.dump(),
      R"([{"app_name":"App com.mail","bundle_id":"com.mail"},{"app_name":"App com.zed","bundle_id":"com.zed"}])");
  // The row itself is still listed and counted; only the menu leaves it out.
  EXPECT_EQ(db().count_history({}).value(), 3);
}

TEST_F(HistoryTest, UnreadableRowsFailTheWholeListing) {
  add(1, "fine");
  exec(
      "INSERT INTO history (timestamp, duration_ms, asr_text, refined_text, char_count, word_count) "
      "VALUES (2, 0, 'a', 'b', 5000000000, 1)");
  HistoryQuery all;
  all.limit = -1;
  auto rows = db().query_history(all);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(),
            "database error: read row: integer 5000000000 out of range at index 9 (char_count)");

  exec("DROP TABLE history");
  auto count = db().count_history({});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "database error: count history: no such table: history");
  auto page = db().query_history(all);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "database error: prepare query: no such table: history");
}

TEST_F(HistoryTest, RecordJsonHasEveryKeyInOrderWithNulls) {
  const auto id = add(1700000000, "refined", "transcript", std::nullopt, 2, 1500, "asr");
  ASSERT_TRUE(db().update_edited_text(id, "edited", true));
  exec("UPDATE history SET context_json = '{\"app\":\"x\"}' WHERE id = " + std::to_string(id));
  const auto rec = db().get_history_record(id).value().value();
  nlohmann::ordered_json j = rec;
  EXPECT_EQ(j.dump(),
            "{\"id\":" + std::to_string(id) +
                ",\"timestamp\":1700000000,\"duration_ms\":1500,\"mode\":\"transcript\",\"asr_text\":\"asr\","
                "\"refined_text\":\"refined\",\"edited_text\":\"edited\",\"has_reverted_ai\":true,"
                "\"detected_language\":null,\"char_count\":7,\"word_count\":2,\"focused_app_name\":null,"
                "\"focused_app_bundle_id\":null,\"focused_window_title\":null,\"audio_path\":null,"
                "\"context_json\":\"{\\\"app\\\":\\\"x\\\"}\",\"app_version\":null}");

  const auto plain = db().get_history_record(add(5, "p")).value().value();
  nlohmann::ordered_json p = plain;
  EXPECT_TRUE(p["edited_text"].is_null());
  EXPECT_EQ(p["has_reverted_ai"], false);

  nlohmann::ordered_json apps = std::vector<AppInfo>{{"Mail", "com.mail"}};
  EXPECT_EQ(apps.dump(), R"([{"app_name":"Mail","bundle_id":"com.mail"}])");
}

}  // namespace
