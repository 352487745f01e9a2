#pragma once
// Reading every row of a statement into a list, the way all listings of the store do.
#include <vector>

#include "core/history/db_error.hpp"
#include "core/history/history_db.hpp"
#include "core/sqlite/statement.hpp"

namespace quorix_core::history {

// Steps through every row, reading each with `read` (a callable returning
// std::expected<T, sqlite::Error>); the first failure ends the listing with "read row: …".
template <typename T, typename Read>
Result<std::vector<T>> collect(sqlite::Statement& stmt, Read read) {
  std::vector<T> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(db_error("read row", row.error()));
    if (!*row) return out;
    auto value = read(stmt);
    if (!value) return std::unexpected(db_error("read row", value.error()));
    out.push_back(std::move(*value));
  }
}

}  // namespace quorix_core::history
