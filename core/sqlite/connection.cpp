#include "core/sqlite/connection.hpp"

#include <cctype>
#include <limits>
#include <string>

#include <sqlite3.h>

namespace quorix_core::sqlite {

const int kDefaultOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

void Connection::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

std::expected<Connection, Error> Connection::open(const std::filesystem::path& path, int flags) {
  const std::string& name = path.native();
  // SQLite takes a C string: an embedded NUL would silently open a different file.
  if (name.find('\0') != std::string::npos)
    return std::unexpected(Error{SQLITE_MISUSE, "path contains a NUL byte"});
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Connection conn(raw);  // closes the handle SQLite allocates even when opening fails
  if (rc != SQLITE_OK) {
    return std::unexpected(Error{rc, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)});
  }
  sqlite3_extended_result_codes(raw, 1);
  return conn;
}

std::expected<void, Error> Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error error{rc, message ? message : sqlite3_errmsg(db_.get())};
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(Error{SQLITE_TOOBIG, "statement too long"});
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return std::unexpected(Error{rc, sqlite3_errmsg(db_.get())});
  Statement stmt(db_.get(), raw);
  if (!raw) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
  // A second statement in the text would never run: refuse it instead of ignoring it.
  for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';')
      return std::unexpected(Error{SQLITE_MISUSE, "more than one statement given"});
  }
  return stmt;
}

std::expected<void, Error> Connection::execute(std::string_view sql, std::span<const Value> params) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(params); !bound) return bound;
  return stmt->run();
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

int Connection::max_parameters() const { return sqlite3_limit(db_.get(), SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

std::expected<std::vector<std::int64_t>, Error> query_int64_row(Connection& conn, std::string_view sql,
                                                                std::span<const Value> params, int columns) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(params); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(Error{SQLITE_DONE, "query returned no rows"});
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    auto v = stmt->int64(i);
    if (!v) return std::unexpected(v.error());
    out.push_back(*v);
  }
  return out;
}

}  // namespace quorix_core::sqlite
