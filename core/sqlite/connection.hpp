#pragma once
// One SQLite connection. Stores open it, apply the system's connection settings (write-ahead
// log, busy timeout of 5000 ms) and run statements with bound parameters only.
// Not safe for concurrent use: each owner serialises its calls (the NOMUTEX convention).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/sqlite/error.hpp"
#include "core/sqlite/statement.hpp"

namespace quorix_core::sqlite {

// Read-write, create, URI file names, no SQLite mutex.
extern const int kDefaultOpenFlags;

// The settings every store applies to each connection it opens, as one batch.
inline constexpr std::string_view kStorePragmas = "PRAGMA journal_mode=WAL;PRAGMA busy_timeout=5000;";

class Connection {
 public:
  static std::expected<Connection, Error> open(const std::filesystem::path& path,
                                               int flags = kDefaultOpenFlags);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Runs a batch of statements that take no parameters (schema, pragmas).
  std::expected<void, Error> exec(std::string_view sql);
  // Prepares exactly one statement; the statement must not outlive the connection.
  std::expected<Statement, Error> prepare(std::string_view sql);
  // Prepares, binds `params` and runs a statement that returns no rows.
  std::expected<void, Error> execute(std::string_view sql, std::span<const Value> params = {});
  // Write-ahead log and a 5000 ms busy timeout.
  std::expected<void, Error> apply_store_pragmas() { return exec(kStorePragmas); }

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // The most parameters one statement may hold on this connection.
  int max_parameters() const;

  sqlite3* handle() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  explicit Connection(sqlite3* db) : db_(db) {}

  std::unique_ptr<sqlite3, Closer> db_;
};

// Reads exactly one row of integer columns: binds `params`, steps once, fails when no row
// comes back, and reads each of the first `columns` columns as a 64-bit integer (NULL or any
// other type fails).
std::expected<std::vector<std::int64_t>, Error> query_int64_row(Connection& conn, std::string_view sql,
                                                                std::span<const Value> params, int columns);

}  // namespace quorix_core::sqlite
