#pragma once
// Reading every row of a statement into a list, the way all listings of the store do.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/history/db_error.hpp"
#include "core/history/history_db.hpp"
#include "core/serde/record.hpp"
#include "core/sqlite/statement.hpp"

namespace quorix_core::history {

// Reads the current row's columns, left to right, into the given fields; the first column
// that fails to read is kept and ends the row in `done`.
class RowReader {
 public:
  explicit RowReader(const sqlite::Statement& stmt) : s_(stmt) {}

  RowReader& operator()(std::string& field) { return take(s_.text(col_), field); }
  RowReader& operator()(std::optional<std::string>& field) { return take(s_.optional_text(col_), field); }
  RowReader& operator()(std::int64_t& field) { return take(s_.int64(col_), field); }
  RowReader& operator()(std::int32_t& field) { return take(s_.int32(col_), field); }
  RowReader& operator()(std::uint64_t& field) { return take(s_.uint64(col_), field); }
  RowReader& operator()(double& field) { return take(s_.real(col_), field); }
  // NULL is none; any other stored value must read as the type.
  RowReader& operator()(std::optional<std::int64_t>& field) {
    return take_optional(&sqlite::Statement::int64, field);
  }
  RowReader& operator()(std::optional<std::int32_t>& field) {
    return take_optional(&sqlite::Statement::int32, field);
  }
  // Flags are stored as integers; anything but 0 is true.
  RowReader& operator()(bool& field) {
    std::int32_t stored = 0;
    take(s_.int32(col_), stored);
    if (!failed_) field = stored != 0;
    return *this;
  }

  std::expected<void, sqlite::Error> status() const {
    if (failed_) return std::unexpected(*failed_);
    return {};
  }
  template <typename T>
  std::expected<T, sqlite::Error> done(T value) const {
    if (failed_) return std::unexpected(*failed_);
    return value;
  }

 private:
  template <typename T>
  RowReader& take(std::expected<T, sqlite::Error> value, T& field) {
    ++col_;
    if (failed_) return *this;
    if (value)
      field = std::move(*value);
    else
      failed_ = std::move(value.error());
    return *this;
  }

  template <typename T>
  RowReader& take_optional(std::expected<T, sqlite::Error> (sqlite::Statement::*read)(int) const,
                           std::optional<T>& field) {
    if (s_.column_type(col_) == sqlite::ColumnType::Null) {
      ++col_;
      field.reset();
      return *this;
    }
    T value{};
    take((s_.*read)(col_), value);
    if (!failed_) field = value;
    return *this;
  }

  const sqlite::Statement& s_;
  int col_ = 0;
  std::optional<sqlite::Error> failed_;
};

// Reads the current row into a record whose declared fields match the columns one to one.
template <serde::Record T>
std::expected<T, sqlite::Error> read_row(const sqlite::Statement& stmt) {
  T value{};
  RowReader read(stmt);
  std::apply([&](const auto&... field) { (read(value.*field.member), ...); },
             serde_record(serde::tag<T>{}).fields);
  return read.done(std::move(value));
}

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
