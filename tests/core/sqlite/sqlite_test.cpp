#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "core/sqlite/connection.hpp"
#include "core/sqlite/predicate.hpp"
#include "core/sqlite/transaction.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using quorix_core::sqlite::Connection;
using quorix_core::sqlite::Transaction;
using quorix_core::sqlite::Value;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(dir_.path() / "t.db");
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(conn_->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER)"));
  }
  std::int64_t count() {
    auto row = quorix_core::sqlite::query_int64_row(*conn_, "SELECT COUNT(*) FROM t", {}, 1);
    EXPECT_TRUE(row);
    return row ? (*row)[0] : -1;
  }

  quorix_test::TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(SqliteTest, StorePragmasGiveWalAndFiveSecondBusyTimeout) {
  ASSERT_TRUE(conn_->apply_store_pragmas());
  auto mode = conn_->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  ASSERT_TRUE(mode->step().value());
  EXPECT_EQ(mode->text(0).value(), "wal");
  auto timeout = quorix_core::sqlite::query_int64_row(*conn_, "PRAGMA busy_timeout", {}, 1);
  ASSERT_TRUE(timeout);
  EXPECT_EQ((*timeout)[0], 5000);
}

TEST_F(SqliteTest, BoundValuesAreStoredVerbatimNeverParsedAsSql) {
  const std::string hostile = "x'); DROP TABLE t; --";
  const Value values[] = {hostile, std::int64_t{7}};
  ASSERT_TRUE(conn_->execute("INSERT INTO t (name, n) VALUES (?1, ?2)", values));
  auto stmt = conn_->prepare("SELECT name, n FROM t");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->text(0).value(), hostile);
  EXPECT_EQ(stmt->int64(1).value(), 7);
  EXPECT_FALSE(stmt->step().value());
}

TEST_F(SqliteTest, ParameterCountMustMatch) {
  const Value one[] = {std::int64_t{1}};
  auto r = conn_->execute("INSERT INTO t (name, n) VALUES (?1, ?2)", one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "wrong number of parameters: got 1, statement needs 2");
  EXPECT_EQ(count(), 0);
}

TEST_F(SqliteTest, ErrorsCarrySqliteText) {
  auto bad = conn_->prepare("SELEKT 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "near \"SELEKT\": syntax error");
  auto dup = conn_->exec("CREATE TABLE t (x)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "table t already exists");
  auto two = conn_->prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "more than one statement given");
}

TEST_F(SqliteTest, TypedReadsRefuseOtherStorageTypes) {
  ASSERT_TRUE(conn_->exec("INSERT INTO t (name, n) VALUES (NULL, 5000000000)"));
  auto stmt = conn_->prepare("SELECT name, n, 1.5 FROM t");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value());
  auto name = stmt->text(0);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message, "invalid column type NULL at index 0 (name), expected TEXT");
  EXPECT_EQ(stmt->optional_text(0).value(), std::nullopt);
  EXPECT_FALSE(stmt->int32(1));  // beyond 32 bits
  EXPECT_EQ(stmt->int64(1).value(), 5000000000);
  EXPECT_FALSE(stmt->int64(2));  // REAL is not an integer
  EXPECT_DOUBLE_EQ(stmt->real(2).value(), 1.5);
  EXPECT_FALSE(stmt->int64(3));  // no such column
}

// A cell reads any stored type as it is; its text is as long as the stored bytes, NULs included.
TEST_F(SqliteTest, CellsReadEachStoredTypeAsItIs) {
  using quorix_core::sqlite::ColumnType;
  struct Case {
    const char* expr;
    ColumnType type;
    std::int64_t integer;
    double real;
    std::string text;
  };
  const Case cases[] = {
      {"5000000000", ColumnType::Integer, 5000000000, 0, ""},
      {"-1.5", ColumnType::Real, 0, -1.5, ""},
      {"'h\xc3\xa9'", ColumnType::Text, 0, 0, "h\xc3\xa9"},
      {"''", ColumnType::Text, 0, 0, ""},
      {"CAST(x'610062' AS TEXT)", ColumnType::Text, 0, 0, std::string("a\0b", 3)},
      {"x'00ff'", ColumnType::Blob, 0, 0, std::string("\0\xff", 2)},
      {"NULL", ColumnType::Null, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto stmt = conn_->prepare(std::string("SELECT ") + c.expr);
    ASSERT_TRUE(stmt) << stmt.error().message;
    ASSERT_TRUE(stmt->step().value());
    const auto cell = stmt->cell(0);
    EXPECT_EQ(cell.type, c.type);
    EXPECT_EQ(cell.integer, c.integer);
    EXPECT_EQ(cell.real, c.real);
    EXPECT_EQ(cell.text, c.text);
    EXPECT_EQ(stmt->cell(1).type, ColumnType::Null);  // no such column
  }
}

TEST_F(SqliteTest, SingleRowReadFailsWithoutRowOrOnNull) {
  auto none = quorix_core::sqlite::query_int64_row(*conn_, "SELECT n FROM t", {}, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "query returned no rows");
  auto null = quorix_core::sqlite::query_int64_row(*conn_, "SELECT MAX(n) FROM t", {}, 1);
  ASSERT_FALSE(null);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = Transaction::begin(*conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn_->exec("INSERT INTO t (name) VALUES ('dropped')"));
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = Transaction::begin(*conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn_->exec("INSERT INTO t (name) VALUES ('kept')"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(), 1);
  // The connection is back in autocommit mode: a new transaction can start.
  EXPECT_TRUE(Transaction::begin(*conn_));
}

// A statement tests rows against a set held in memory; once the scope ends the function is gone,
// so no later statement can call into a set that no longer exists.
TEST_F(SqliteTest, ScopedPredicateMatchesBytesAndEndsWithItsScope) {
  using namespace std::string_literals;
  const Value rows[][1] = {{"a"s}, {"a\0b"s}, {"A"s}, {std::int64_t{5}}};
  for (const auto& row : rows) ASSERT_TRUE(conn_->execute("INSERT INTO t (name) VALUES (?1)", row));
  {
    const std::string wanted[] = {"a\0b"s, "A"s};
    auto predicate = quorix_core::sqlite::ScopedPredicate::install(*conn_, "listed", [&](std::string_view v) {
      return std::ranges::find(wanted, v) != std::end(wanted);
    });
    ASSERT_TRUE(predicate) << predicate.error().message;
    auto moved = std::move(*predicate);  // the test stays reachable after a move
    auto hits = quorix_core::sqlite::query_int64_row(
        *conn_, "SELECT COUNT(*), COALESCE(SUM(listed(name) AND name = 'A'), 0) FROM t WHERE listed(name)",
        {}, 2);
    ASSERT_TRUE(hits) << hits.error().message;
    EXPECT_EQ((*hits)[0], 2);
    EXPECT_EQ((*hits)[1], 1);
  }
  auto gone = conn_->prepare("SELECT listed(name) FROM t");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message.find("no such function: listed"), std::string::npos) << gone.error().message;
}

TEST(SqliteOpen, MissingFolderFailsWithSqliteText) {
  quorix_test::TempDir dir;
  auto c = Connection::open(dir.path() / "absent" / "x.db");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "unable to open database file");
  auto nul = Connection::open(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
}

}  // namespace
