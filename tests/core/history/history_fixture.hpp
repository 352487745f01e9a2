#pragma once
// A history database in a fresh data folder, with raw SQL access for arranging rows.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/history/history_db.hpp"
#include "core/sqlite/connection.hpp"
#include "tests/support/temp_home.hpp"

namespace quorix_test {

inline std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

inline constexpr std::int64_t kDay = 86400;

// Column names of a table, in table order.
inline std::vector<std::string> table_columns(quorix_core::sqlite::Connection& conn,
                                              const std::string& table) {
  std::vector<std::string> out;
  auto stmt = conn.prepare("SELECT name FROM pragma_table_info('" + table + "')");
  EXPECT_TRUE(stmt);
  while (stmt && stmt->step().value_or(false)) out.push_back(stmt->text(0).value());
  return out;
}

inline std::vector<std::int64_t> int_column(quorix_core::sqlite::Connection& conn, const std::string& sql) {
  std::vector<std::int64_t> out;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  while (stmt && stmt->step().value_or(false)) out.push_back(stmt->int64(0).value());
  return out;
}

inline double real_value(quorix_core::sqlite::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  if (!stmt || !stmt->step().value_or(false)) return -1;
  return stmt->real(0).value();
}

class HistoryTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    auto opened = quorix_core::history::HistoryDb::open(db_path());
    ASSERT_TRUE(opened) << opened.error().message();
    db_.emplace(std::move(*opened));
  }
  void TearDown() override {
    db_.reset();
    TempHomeTest::TearDown();
  }

  std::filesystem::path db_path() const { return data_dir() / "history.db"; }
  quorix_core::history::HistoryDb& db() { return *db_; }
  quorix_core::sqlite::Connection& sql() { return db_->connection(); }
  void exec(const std::string& batch) {
    auto r = sql().exec(batch);
    ASSERT_TRUE(r) << r.error().message << "\n" << batch;
  }

  // One dictation with the fields tests most often vary.
  std::int64_t add(std::int64_t timestamp, std::string refined, std::string mode = "transcript",
                   std::optional<std::string> bundle = std::nullopt, std::int32_t words = 1,
                   std::int64_t duration_ms = 1000, std::string asr = "asr") {
    quorix_core::history::NewHistoryRecord r;
    r.timestamp = timestamp;
    r.duration_ms = duration_ms;
    r.mode = std::move(mode);
    r.asr_text = std::move(asr);
    r.refined_text = std::move(refined);
    r.char_count = static_cast<std::int32_t>(r.refined_text.size());
    r.word_count = words;
    if (bundle) {
      r.focused_app_name = "App " + *bundle;
      r.focused_app_bundle_id = bundle;
      r.focused_window_title = "Window";
    }
    auto id = db().insert_history(r);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(-1);
  }

  std::optional<quorix_core::history::HistoryDb> db_;
};

}  // namespace quorix_test
