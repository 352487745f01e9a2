#pragma once
// A meeting store over a real file in a fresh temporary folder, with a second plain connection
// for arranging rows the store itself would never write.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/meeting/storage.hpp"
#include "core/sqlite/connection.hpp"
#include "tests/support/temp_home.hpp"

namespace quorix_test {

inline std::vector<std::string> text_column(quorix_core::sqlite::Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  while (stmt && stmt->step().value_or(false)) out.push_back(stmt->text(0).value());
  return out;
}

// The rows of a listing that must succeed, by value (safe to loop over).
template <typename T>
T rows_of(std::expected<T, quorix_core::errors::QuorixError> result) {
  EXPECT_TRUE(result) << result.error().message();
  return result ? std::move(*result) : T{};
}

class MeetingDbTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  std::filesystem::path path() const { return dir_.path() / "meetings.db"; }

  void reopen() {
    db_.reset();
    auto opened = quorix_core::meeting::MeetingsDb::open(path());
    ASSERT_TRUE(opened) << opened.error().message();
    db_.emplace(std::move(*opened));
  }

  // Raw SQL on the store's own connection (foreign keys on, as the store runs).
  void sql(const std::string& text) {
    auto r = db_->connection().exec(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
  }

  quorix_core::meeting::Meeting meeting(std::string id, std::int64_t started_at = 1000) {
    quorix_core::meeting::Meeting m;
    m.id = std::move(id);
    m.title = "t-" + m.id;
    m.created_at = started_at;
    m.started_at = started_at;
    return m;
  }
  void insert(const quorix_core::meeting::Meeting& m) {
    auto r = db_->insert_meeting(m);
    ASSERT_TRUE(r) << r.error().message();
  }

  TempDir dir_;
  std::optional<quorix_core::meeting::MeetingsDb> db_;
};

}  // namespace quorix_test
