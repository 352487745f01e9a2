#include <gtest/gtest.h>

#include <time.h>

#include <map>
#include <tuple>

#include "core/history/json.hpp"
#include "tests/core/history/history_fixture.hpp"

namespace {

using quorix_core::history::compute_streaks;
using quorix_core::history::HistoryStats;
using namespace quorix_test;
using namespace std::chrono;

// Runs the test in a zone eight hours east of UTC (no daylight saving) and restores TZ after.
class HistoryStatsTest : public HistoryTest {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "QRX-8", 1);
    tzset();
    HistoryTest::SetUp();
  }
  void TearDown() override {
    HistoryTest::TearDown();
    if (saved_tz_)
      setenv("TZ", saved_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static std::int64_t utc(int y, unsigned m, unsigned d, int h, int min = 0) {
    return duration_cast<seconds>(
               (sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min}).time_since_epoch())
        .count();
  }
  // Noon on the local calendar day `days_back` days before today.
  static std::int64_t local_noon(int days_back) {
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    t.tm_mday -= days_back;
    t.tm_hour = 12;
    t.tm_min = t.tm_sec = 0;
    t.tm_isdst = -1;
    return mktime(&t);
  }

  std::optional<std::string> saved_tz_;
};

TEST(HistoryStatsMath, TimeSavedFollowsTypingMinusSpeaking) {
  using quorix_core::history::time_saved_ms;
  EXPECT_EQ(time_saved_ms(0), 0u);
  EXPECT_EQ(time_saved_ms(1), 1200u);
  EXPECT_EQ(time_saved_ms(41), 49199u);
  EXPECT_EQ(time_saved_ms(100), 120000u);
  EXPECT_EQ(time_saved_ms(UINT64_MAX), static_cast<std::uint64_t>(INT64_MAX));
}

TEST(HistoryStatsMath, Streaks) {
  const sys_days today = year{2026} / 3 / 15;
  auto d = [&](int back) { return today - days{back}; };
  struct Case {
    const char* name;
    std::vector<sys_days> dates;
    std::uint64_t current, longest;
  };
  const Case cases[] = {
      {"none", {}, 0, 0},
      {"three days up to today", {d(0), d(1), d(2)}, 3, 3},
      {"three days up to yesterday", {d(1), d(2), d(3)}, 3, 3},
      {"three days up to two days ago", {d(2), d(3), d(4)}, 0, 3},
      {"gap breaks the current run", {d(0), d(2), d(3), d(4)}, 1, 3},
      {"1st, 2nd, 4th, 5th, 6th",
       {sys_days{year{2026} / 3 / 1}, sys_days{year{2026} / 3 / 2}, sys_days{year{2026} / 3 / 4},
        sys_days{year{2026} / 3 / 5}, sys_days{year{2026} / 3 / 6}},
       0,
       3},
      {"single day long ago", {d(100)}, 0, 1},
      {"duplicates and any order", {d(1), d(0), d(1), d(0)}, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = compute_streaks(c.dates, today);
    EXPECT_EQ(s.current_streak_days, c.current);
    EXPECT_EQ(s.longest_streak_days, c.longest);
  }
}

TEST_F(HistoryStatsTest, EmptyHistoryGivesZerosInKeyOrder) {
  auto stats = db().aggregate_stats(std::nullopt, std::nullopt);
  ASSERT_TRUE(stats) << stats.error().message();
  nlohmann::ordered_json j = *stats;
  EXPECT_EQ(
      j.dump(),
      "{\"session_count\":0,\"total_duration_ms\":0,\"total_char_count\":0,\"total_word_count\":0,"
      "\"avg_words_per_minute\":0.0,\"avg_session_duration_ms\":0.0,\"avg_words_per_session\":0.0,"
      "\"avg_chars_per_session\":0.0,\"time_saved_ms\":0,\"by_app\":[],\"by_day\":[],\"by_mode\":[],"
      "\"by_language\":[],\"by_hour\":[],\"edit_stats\":{\"total_edited_count\":0,\"total_reverted_count\":0,"
      "\"ai_acceptance_rate\":1.0},\"streak_stats\":{\"current_streak_days\":0,\"longest_streak_days\":0}}");
}

TEST_F(HistoryStatsTest, PopulatedHistoryInLocalDaysAndHours) {
  // 15:30 UTC is 23:30 in this zone; 16:30 UTC is already the next local day.
  const auto late = utc(2026, 3, 10, 15, 30);
  const auto after_midnight = utc(2026, 3, 10, 16, 30);
  const auto id1 = add(late, "one", "transcript", "com.a", 40, 60000);
  const auto id2 = add(after_midnight, "two", "transcript", "com.a", 50, 30000);
  add(after_midnight + 60, "three", "translate", std::nullopt, 10, 30000);
  exec("UPDATE history SET detected_language = 'en' WHERE id IN (" + std::to_string(id1) + "," +
       std::to_string(id2) + ")");
  ASSERT_TRUE(db().update_edited_text(id2, "", true));  // an empty edit still counts as edited

  auto stats = db().aggregate_stats(std::nullopt, std::nullopt);
  ASSERT_TRUE(stats) << stats.error().message();
  const HistoryStats& s = *stats;
  EXPECT_EQ(s.session_count, 3u);
  EXPECT_EQ(s.total_duration_ms, 120000u);
  EXPECT_EQ(s.total_char_count, 11u);
  EXPECT_EQ(s.total_word_count, 100u);
  EXPECT_DOUBLE_EQ(s.avg_words_per_minute, 50.0);
  EXPECT_DOUBLE_EQ(s.avg_session_duration_ms, 40000.0);
  EXPECT_DOUBLE_EQ(s.avg_words_per_session, 100.0 / 3);
  EXPECT_DOUBLE_EQ(s.avg_chars_per_session, 11.0 / 3);
  EXPECT_EQ(s.time_saved_ms, 120000u);

  nlohmann::ordered_json j = s;
  EXPECT_EQ(
      j["by_app"].dump(),
      R"([{"app_name":"App com.a","bundle_id":"com.a","count":2,"total_chars":6,"total_words":90,"total_duration_ms":90000},)"
      R"({"app_name":"Unknown","bundle_id":"","count":1,"total_chars":5,"total_words":10,"total_duration_ms":30000}])");
  EXPECT_EQ(j["by_day"].dump(),
            R"([{"date":"2026-03-10","count":1,"total_chars":3,"total_words":40,"total_duration_ms":60000},)"
            R"({"date":"2026-03-11","count":2,"total_chars":8,"total_words":60,"total_duration_ms":60000}])");
  EXPECT_EQ(j["by_mode"].dump(), R"([{"mode":"transcript","count":2},{"mode":"translate","count":1}])");
  EXPECT_EQ(j["by_language"].dump(), R"([{"language":"en","count":2,"total_chars":6,"total_words":90},)"
                                     R"({"language":"Unknown","count":1,"total_chars":5,"total_words":10}])");
  EXPECT_EQ(j["by_hour"].dump(), R"([{"hour":0,"count":2},{"hour":23,"count":1}])");
  EXPECT_EQ(s.edit_stats.total_edited_count, 1u);
  EXPECT_EQ(s.edit_stats.total_reverted_count, 1u);
  EXPECT_DOUBLE_EQ(s.edit_stats.ai_acceptance_rate, 2.0 / 3);
  EXPECT_EQ(s.streak_stats.longest_streak_days, 2u);

  // A range without rows: zeros, but the streaks still cover everything.
  auto empty = db().aggregate_stats(utc(2027, 1, 1, 0), std::nullopt).value();
  EXPECT_EQ(empty.session_count, 0u);
  EXPECT_TRUE(empty.by_day.empty());
  EXPECT_DOUBLE_EQ(empty.edit_stats.ai_acceptance_rate, 1.0);
  EXPECT_EQ(empty.streak_stats.longest_streak_days, 2u);

  // Both bounds are inclusive.
  auto first_only = db().aggregate_stats(late, late).value();
  EXPECT_EQ(first_only.session_count, 1u);
  EXPECT_EQ(first_only.by_day.at(0).date, "2026-03-10");
}

TEST_F(HistoryStatsTest, AcceptanceRateAndZeroDuration) {
  for (int i = 0; i < 10; ++i) {
    const auto id = add(1000 + i, "t", "transcript", std::nullopt, 3, 0);
    if (i < 2) {
      ASSERT_TRUE(db().update_edited_text(id, "edit", false));
    }
  }
  auto s = db().aggregate_stats(std::nullopt, std::nullopt).value();
  EXPECT_DOUBLE_EQ(s.edit_stats.ai_acceptance_rate, 0.8);
  EXPECT_EQ(s.edit_stats.total_reverted_count, 0u);
  EXPECT_EQ(s.avg_words_per_minute, 0.0);
  EXPECT_DOUBLE_EQ(s.avg_words_per_session, 3.0);
}

TEST_F(HistoryStatsTest, AtMostTwentyApplicationsMostUsedFirst) {
  for (int app = 0; app < 25; ++app)
    for (int k = 0; k <= app; ++k) add(1000, "t", "transcript", "com.app" + std::to_string(app));
  auto s = db().aggregate_stats(std::nullopt, std::nullopt).value();
  ASSERT_EQ(s.by_app.size(), 20u);
  EXPECT_EQ(s.by_app.front().bundle_id, "com.app24");
  EXPECT_EQ(s.by_app.front().count, 25u);
  EXPECT_EQ(s.by_app.back().bundle_id, "com.app5");
}

TEST_F(HistoryStatsTest, CurrentStreakCountsFromTheLocalToday) {
  for (int back : {0, 1, 2, 4}) add(local_noon(back), "t");
  add(local_noon(1) + 3600, "second on the same day");
  auto s = db().stats_streak().value();
  EXPECT_EQ(s.current_streak_days, 3u);
  EXPECT_EQ(s.longest_streak_days, 3u);
}

// Local days and hours must come out as SQLite's own 'localtime' conversion gives them, also
// on the days a zone changes its offset, at the day's edges and outside the years the C
// library is asked about directly.
TEST_F(HistoryStatsTest, LocalDaysAndHoursMatchSqliteAcrossOffsetChanges) {
  struct Case {
    const char* label;
    const char* tz;
    std::vector<std::int64_t> centres;  // rows every 20 minutes within 30 hours of each
  };
  const Case cases[] = {
      {"changes at 02:00 local", "QRE5QRD,M3.2.0,M11.1.0", {utc(2026, 3, 8, 7), utc(2026, 11, 1, 6)}},
      {"changes at local midnight",
       "QRA3QRB,M3.5.0/0,M10.5.0/0",
       {utc(2026, 3, 29, 3), utc(2026, 10, 25, 2)}},
      {"half-hour offset east of UTC",
       "QRL-10:30QRM-11,M10.1.0,M4.1.0/3",
       {utc(2026, 4, 4, 15), utc(2026, 10, 3, 15, 30)}},
      {"rows before 1971 and after 2037 too",
       "QRE5QRD,M3.2.0,M11.1.0",
       {utc(1970, 6, 1, 12), utc(2026, 3, 8, 7), utc(2038, 3, 14, 7)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    exec("DELETE FROM history");
    setenv("TZ", c.tz, 1);
    tzset();
    for (const auto centre : c.centres)
      for (std::int64_t t = centre - 30 * 3600; t <= centre + 30 * 3600; t += 20 * 60)
        add(t, "text", "transcript", std::nullopt, static_cast<std::int32_t>(t % 7), t % 1000);
    exec("UPDATE history SET edited_text = 'fixed' WHERE timestamp % 3 = 0");
    exec("UPDATE history SET has_reverted_ai = 1 WHERE timestamp % 4 = 0");

    const std::optional<std::int64_t> from = c.centres.front() - 6 * 3600, to = c.centres.front() + 6 * 3600;
    for (const auto& [range, lo, hi] :
         {std::tuple{"whole history", std::optional<std::int64_t>{}, std::optional<std::int64_t>{}},
          std::tuple{"twelve hours", from, to}}) {
      SCOPED_TRACE(range);
      std::string bounds = " WHERE 1=1";
      if (lo) bounds += " AND timestamp >= " + std::to_string(*lo);
      if (hi) bounds += " AND timestamp <= " + std::to_string(*hi);
      nlohmann::ordered_json days = nlohmann::ordered_json::array(), hours = nlohmann::ordered_json::array();
      {
        auto stmt = sql().prepare(
            "SELECT DATE(timestamp, 'unixepoch', 'localtime'), COUNT(*), SUM(char_count), SUM(word_count), "
            "SUM(duration_ms) FROM history" +
            bounds + " GROUP BY 1 ORDER BY 1");
        ASSERT_TRUE(stmt);
        while (stmt->step().value_or(false))
          days.push_back({{"date", stmt->text(0).value()},
                          {"count", stmt->int64(1).value()},
                          {"total_chars", stmt->int64(2).value()},
                          {"total_words", stmt->int64(3).value()},
                          {"total_duration_ms", stmt->int64(4).value()}});
      }
      {
        auto stmt = sql().prepare(
            "SELECT CAST(strftime('%H', timestamp, 'unixepoch', 'localtime') AS INTEGER), COUNT(*) FROM "
            "history" +
            bounds + " GROUP BY 1 ORDER BY 1");
        ASSERT_TRUE(stmt);
        while (stmt->step().value_or(false))
          hours.push_back({{"hour", stmt->int64(0).value()}, {"count", stmt->int64(1).value()}});
      }
      ASSERT_FALSE(days.empty());

      auto stats = db().aggregate_stats(lo, hi);
      ASSERT_TRUE(stats) << stats.error().message();
      nlohmann::ordered_json j = *stats;
      EXPECT_EQ(j["by_day"].dump(), days.dump());
      EXPECT_EQ(j["by_hour"].dump(), hours.dump());
      nlohmann::ordered_json streaks = db().stats_streak().value();
      EXPECT_EQ(j["streak_stats"].dump(), streaks.dump());
      // The totals and edit counts come from the same pass as the days; they must equal the sums.
      nlohmann::ordered_json edits = db().stats_edit(lo, hi).value();
      EXPECT_EQ(j["edit_stats"].dump(), edits.dump());
      const auto sums = quorix_core::sqlite::query_int64_row(
          sql(), "SELECT COUNT(*), SUM(duration_ms), SUM(char_count), SUM(word_count) FROM history" + bounds,
          {}, 4);
      ASSERT_TRUE(sums);
      EXPECT_EQ(*sums, (std::vector<std::int64_t>{j["session_count"], j["total_duration_ms"],
                                                  j["total_char_count"], j["total_word_count"]}));
    }
  }
}

// Applications, modes and languages must come out as SQLite's own grouping gives them: the name
// an application's newest row carries (ties in time: no name first, then byte order), rows
// without an application or language as their own groups, the order by count then by the shown
// key. A row the single pass cannot vouch for (before 1971) hands every figure to the statements.
TEST_F(HistoryStatsTest, ApplicationModeAndLanguageGroupsMatchSqlite) {
  const auto t0 = utc(2026, 5, 1, 9);
  struct Row {
    std::int64_t at;
    const char* mode;
    const char* bundle;               // nullptr: none
    const char* name;                 // nullptr: none
    const char* language;             // nullptr: none
    std::int64_t duration_ms = 1000;  // rows of equal time are read in this order
  };
  const Row rows[] = {
      {t0, "transcript", "com.a", "Old A", "en"},
      {t0 + 50, "transcript", "com.a", "New A", "en"},
      {t0 + 10, "translate", "com.a", "Middle A", nullptr},
      {t0 + 20, "polish", "com.b", "Zeta", "de", 500},
      {t0 + 20, "polish", "com.b", "Alpha", "de"},  // same time: "Alpha" comes first
      {t0 + 30, "transcript", "com.c", "Named C", "Unknown", 500},
      {t0 + 30, "transcript", "com.c", nullptr, "Unknown"},  // same time: no name comes first
      {t0 + 40, "translate", "com.é", "É app", "fr"},
      {t0 + 41, "translate", "com.z", "Z app", "fr"},
      {t0 + 60, "transcript", nullptr, nullptr, nullptr},
      {t0 + 61, "transcript", nullptr, nullptr, nullptr},
      {t0 + 62, "transcript", nullptr, "Nameless bundle", nullptr},
      {t0 + 90000, "command", "com.a", "Next day A", "en"},
  };
  for (const auto& r : rows) {
    const auto id = add(r.at, "text", r.mode, std::nullopt, 1, r.duration_ms);
    auto quote = [](const char* v) { return v ? "'" + std::string(v) + "'" : std::string("NULL"); };
    exec("UPDATE history SET focused_app_bundle_id = " + quote(r.bundle) + ", focused_app_name = " +
         quote(r.name) + ", detected_language = " + quote(r.language) + " WHERE id = " + std::to_string(id));
  }
  auto groups = [&](const std::string& head, const std::string& tail, const std::string& bounds) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    auto stmt = sql().prepare(head + " FROM history" + bounds + tail);
    EXPECT_TRUE(stmt) << stmt.error().message;
    while (stmt && stmt->step().value_or(false)) {
      nlohmann::ordered_json row = nlohmann::ordered_json::array();
      for (int c = 0; c < stmt->column_count(); ++c) {
        if (stmt->column_type(c) == quorix_core::sqlite::ColumnType::Null)
          row.push_back(nullptr);
        else if (stmt->column_type(c) == quorix_core::sqlite::ColumnType::Text)
          row.push_back(stmt->text(c).value());
        else
          row.push_back(stmt->int64(c).value());
      }
      out.push_back(row);
    }
    return out;
  };
  auto as_rows = [](const nlohmann::ordered_json& records) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& record : records) {
      nlohmann::ordered_json row = nlohmann::ordered_json::array();
      for (const auto& [key, value] : record.items()) row.push_back(value);
      out.push_back(row);
    }
    return out;
  };

  for (const bool with_old_row : {false, true}) {
    SCOPED_TRACE(with_old_row ? "a row from 1970 too" : "plain rows");
    if (with_old_row) add(utc(1970, 6, 1, 12), "text", "command", "com.a");
    for (const auto& [range, lo, hi] :
         {std::tuple{"whole history", std::optional<std::int64_t>{}, std::optional<std::int64_t>{}},
          std::tuple{"first day", std::optional<std::int64_t>{t0}, std::optional<std::int64_t>{t0 + 62}}}) {
      SCOPED_TRACE(range);
      // Over a range, SQLite's own grouping reads the rows in time order and names tied in time
      // fall as the rows come; the single pass settles them as the whole-history grouping does.
      if (with_old_row && lo) continue;
      std::string bounds = " WHERE 1=1";
      if (lo) bounds += " AND timestamp >= " + std::to_string(*lo);
      if (hi) bounds += " AND timestamp <= " + std::to_string(*hi);
      auto stats = db().aggregate_stats(lo, hi);
      ASSERT_TRUE(stats) << stats.error().message();
      nlohmann::ordered_json j = *stats;
      // Each application's rows at its newest time in the range, with the names they carry.
      const auto newest =
          groups("SELECT focused_app_name, COALESCE(focused_app_bundle_id,'')",
                 " AND timestamp = (SELECT MAX(timestamp) FROM history h WHERE h.focused_app_bundle_id IS "
                 "history.focused_app_bundle_id" +
                     std::string(hi ? " AND h.timestamp <= " + std::to_string(*hi) : "") + ")",
                 bounds);
      const auto counts = groups(
          "SELECT COALESCE(focused_app_bundle_id,''), COUNT(*), SUM(char_count), SUM(word_count), "
          "SUM(duration_ms)",
          " GROUP BY focused_app_bundle_id ORDER BY COUNT(*) DESC, 1 ASC", bounds);
      nlohmann::ordered_json expected_apps = nlohmann::ordered_json::array();
      for (const auto& count : counts) {
        // Several rows at the newest time: no name first, then byte order.
        std::optional<nlohmann::ordered_json> name;
        for (const auto& row : newest) {
          if (row[1] != count[0]) continue;
          if (!name || (!name->is_null() &&
                        (row[0].is_null() || row[0].get<std::string>() < name->get<std::string>())))
            name = row[0];
        }
        ASSERT_TRUE(name);
        expected_apps.push_back({name->is_null() ? "Unknown" : name->get<std::string>(), count[0], count[1],
                                 count[2], count[3], count[4]});
      }
      EXPECT_EQ(as_rows(j["by_app"]).dump(), expected_apps.dump());
      EXPECT_EQ(
          as_rows(j["by_mode"]).dump(),
          groups("SELECT mode, COUNT(*)", " GROUP BY mode ORDER BY COUNT(*) DESC, 1 ASC", bounds).dump());
      EXPECT_EQ(
          as_rows(j["by_language"]).dump(),
          groups("SELECT COALESCE(detected_language,'Unknown'), COUNT(*), SUM(char_count), SUM(word_count)",
                 " GROUP BY detected_language ORDER BY COUNT(*) DESC, 1 ASC", bounds)
              .dump());
    }
  }
  // What the table above pins by hand: the renamed application, both kinds of tie.
  nlohmann::ordered_json all = db().aggregate_stats(std::nullopt, std::nullopt).value();
  std::map<std::string, std::string> names;
  for (const auto& app : all["by_app"]) names[app["bundle_id"]] = app["app_name"];
  EXPECT_EQ(names["com.a"], "Next day A");
  EXPECT_EQ(names["com.b"], "Alpha");
  EXPECT_EQ(names["com.c"], "Unknown");
  EXPECT_EQ(names[""], "Nameless bundle");
}

// Rows without a bundle id and rows with an empty one are separate applications that show the
// same id; each shows the name of its own newest row, also when both have rows at that time. A
// name stored as a number on an older row changes nothing.
TEST_F(HistoryStatsTest, MissingAndEmptyBundleIdsKeepTheirOwnNames) {
  const auto t0 = utc(2026, 5, 1, 9);
  struct Row {
    std::int64_t at;
    const char* bundle;  // nullptr: none
    const char* name;    // SQL literal
  };
  const Row rows[] = {
      {t0, "''", "'Old empty'"},         {t0 + 40, "''", "'Empty bundle'"}, {t0 + 10, "''", "'Middle empty'"},
      {t0 + 40, nullptr, "'No bundle'"}, {t0 + 5, "'com.a'", "42"},         {t0 + 20, "'com.a'", "'A'"},
  };
  for (const auto& r : rows) {
    const auto id = add(r.at, "text");
    exec("UPDATE history SET focused_app_bundle_id = " + std::string(r.bundle ? r.bundle : "NULL") +
         ", focused_app_name = " + r.name + " WHERE id = " + std::to_string(id));
  }
  for (const auto& [label, lo] : {std::pair{"whole history", std::optional<std::int64_t>{}},
                                  std::pair{"from the second row on", std::optional<std::int64_t>{t0 + 5}}}) {
    SCOPED_TRACE(label);
    auto stats = db().aggregate_stats(lo, std::nullopt);
    ASSERT_TRUE(stats) << stats.error().message();
    std::vector<std::tuple<std::string, std::string, std::uint64_t>> apps;
    for (const auto& app : stats->by_app) apps.emplace_back(app.app_name, app.bundle_id, app.count);
    const std::uint64_t empty_rows = lo ? 2 : 3;
    EXPECT_EQ(apps, (std::vector<std::tuple<std::string, std::string, std::uint64_t>>{
                        {"Empty bundle", "", empty_rows}, {"A", "com.a", 2}, {"No bundle", "", 1}}));
  }
}

TEST_F(HistoryStatsTest, FailuresNameTheStep) {
  exec("DROP TABLE history");
  EXPECT_EQ(db().aggregate_stats(std::nullopt, std::nullopt).error().message(),
            "database error: aggregate stats: no such table: history");
  EXPECT_EQ(db().stats_edit(std::nullopt, std::nullopt).error().message(),
            "database error: stats_edit: no such table: history");
  EXPECT_EQ(db().stats_streak().error().message(), "database error: stats_streak: no such table: history");
}

}  // namespace
