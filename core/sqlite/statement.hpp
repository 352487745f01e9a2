#pragma once
// A prepared statement: values go in only as bound parameters, results come out through
// typed column reads that refuse a stored value of the wrong type instead of coercing it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/sqlite/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorix_core::sqlite {

// One value to bind.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

inline Value to_value(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

enum class ColumnType { Integer, Real, Text, Blob, Null };

// One column of the current row as stored, read with a single library call: for loops over many
// rows that check the types themselves. `text` holds the bytes of TEXT and BLOB and stays valid
// until the next step or reset; a column out of range reads as NULL.
struct Cell {
  ColumnType type = ColumnType::Null;
  std::int64_t integer = 0;  // INTEGER
  double real = 0;           // REAL
  std::string_view text;     // TEXT or BLOB
};

std::string_view column_type_name(ColumnType type);

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;

  // Parameters are numbered from 1, as in the SQL text ("?1").
  std::expected<void, Error> bind_int64(int index, std::int64_t value);
  std::expected<void, Error> bind_double(int index, double value);
  std::expected<void, Error> bind_text(int index, std::string_view value);
  std::expected<void, Error> bind_null(int index);
  std::expected<void, Error> bind_optional_text(int index, const std::optional<std::string>& value);
  std::expected<void, Error> bind_value(int index, const Value& value);
  // Binds the values to parameters 1..n; fails unless n is the statement's parameter count.
  std::expected<void, Error> bind_all(std::span<const Value> values);

  // Advances to the next row: true when a row is ready, false when the statement is done.
  std::expected<bool, Error> step();
  // Steps to the end, for statements that return no rows.
  std::expected<void, Error> run();
  // Makes the statement ready to run again; bindings stay.
  void reset();

  int column_count() const;
  ColumnType column_type(int col) const;
  std::string column_name(int col) const;

  // Typed reads of the current row; columns are numbered from 0.
  std::expected<std::int64_t, Error> int64(int col) const;                        // INTEGER only
  std::expected<std::int32_t, Error> int32(int col) const;                        // INTEGER within 32 bits
  std::expected<std::uint64_t, Error> uint64(int col) const;                      // INTEGER, not negative
  std::expected<double, Error> real(int col) const;                               // REAL or INTEGER
  std::expected<std::string, Error> text(int col) const;                          // TEXT only
  std::expected<std::optional<std::string>, Error> optional_text(int col) const;  // TEXT or NULL
  // TEXT or NULL without a copy: the view stays valid until the next step, reset or read of the
  // same column as another type.
  std::expected<std::optional<std::string_view>, Error> optional_text_view(int col) const;
  Cell cell(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error last_error(int rc) const;
  Error type_error(int col, std::string_view wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace quorix_core::sqlite
