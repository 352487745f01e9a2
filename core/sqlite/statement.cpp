#include "core/sqlite/statement.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

namespace quorix_core::sqlite {

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "INTEGER";
    case ColumnType::Real:
      return "REAL";
    case ColumnType::Text:
      return "TEXT";
    case ColumnType::Blob:
      return "BLOB";
    case ColumnType::Null:
      return "NULL";
  }
  return "UNKNOWN";
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Error Statement::last_error(int rc) const {
  return Error{sqlite3_extended_errcode(db_) ? sqlite3_extended_errcode(db_) : rc, sqlite3_errmsg(db_)};
}

Error Statement::type_error(int col, std::string_view wanted) const {
  return Error{SQLITE_MISMATCH,
               fmt::format("invalid column type {} at index {} ({}), expected {}",
                           column_type_name(column_type(col)), col, column_name(col), wanted)};
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

namespace {
std::expected<void, Error> checked(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(Error{rc, sqlite3_errmsg(db)});
}
}  // namespace

std::expected<void, Error> Statement::bind_int64(int index, std::int64_t value) {
  return checked(db_, sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, Error> Statement::bind_double(int index, double value) {
  return checked(db_, sqlite3_bind_double(stmt_, index, value));
}

std::expected<void, Error> Statement::bind_text(int index, std::string_view value) {
  if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(Error{SQLITE_TOOBIG, "string or blob too big"});
  return checked(
      db_, sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

std::expected<void, Error> Statement::bind_null(int index) {
  return checked(db_, sqlite3_bind_null(stmt_, index));
}

std::expected<void, Error> Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

std::expected<void, Error> Statement::bind_value(int index, const Value& value) {
  struct Binder {
    Statement& s;
    int i;
    std::expected<void, Error> operator()(std::nullptr_t) const { return s.bind_null(i); }
    std::expected<void, Error> operator()(std::int64_t v) const { return s.bind_int64(i, v); }
    std::expected<void, Error> operator()(double v) const { return s.bind_double(i, v); }
    std::expected<void, Error> operator()(const std::string& v) const { return s.bind_text(i, v); }
  };
  return std::visit(Binder{*this, index}, value);
}

std::expected<void, Error> Statement::bind_all(std::span<const Value> values) {
  if (static_cast<std::size_t>(parameter_count()) != values.size())
    return std::unexpected(
        Error{SQLITE_RANGE, fmt::format("wrong number of parameters: got {}, statement needs {}",
                                        values.size(), parameter_count())});
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto r = bind_value(static_cast<int>(i) + 1, values[i]); !r) return r;
  }
  return {};
}

std::expected<bool, Error> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(rc));
}

std::expected<void, Error> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name ? name : "";
}

std::expected<std::int64_t, Error> Statement::int64(int col) const {
  if (col < 0 || col >= column_count())
    return std::unexpected(Error{SQLITE_RANGE, fmt::format("invalid column index {}", col)});
  if (column_type(col) != ColumnType::Integer) return std::unexpected(type_error(col, "INTEGER"));
  return sqlite3_column_int64(stmt_, col);
}

std::expected<std::int32_t, Error> Statement::int32(int col) const {
  auto v = int64(col);
  if (!v) return std::unexpected(v.error());
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(Error{
        SQLITE_RANGE, fmt::format("integer {} out of range at index {} ({})", *v, col, column_name(col))});
  return static_cast<std::int32_t>(*v);
}

std::expected<std::uint64_t, Error> Statement::uint64(int col) const {
  auto v = int64(col);
  if (!v) return std::unexpected(v.error());
  if (*v < 0)
    return std::unexpected(Error{
        SQLITE_RANGE, fmt::format("integer {} out of range at index {} ({})", *v, col, column_name(col))});
  return static_cast<std::uint64_t>(*v);
}

std::expected<double, Error> Statement::real(int col) const {
  if (col < 0 || col >= column_count())
    return std::unexpected(Error{SQLITE_RANGE, fmt::format("invalid column index {}", col)});
  auto type = column_type(col);
  if (type != ColumnType::Real && type != ColumnType::Integer)
    return std::unexpected(type_error(col, "REAL"));
  return sqlite3_column_double(stmt_, col);
}

std::expected<std::string, Error> Statement::text(int col) const {
  auto v = optional_text_view(col);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(type_error(col, "TEXT"));
  return std::string(**v);
}

std::expected<std::optional<std::string>, Error> Statement::optional_text(int col) const {
  auto v = optional_text_view(col);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::string>{};
  return std::optional<std::string>(std::in_place, **v);
}

std::expected<std::optional<std::string_view>, Error> Statement::optional_text_view(int col) const {
  if (col < 0 || col >= column_count())
    return std::unexpected(Error{SQLITE_RANGE, fmt::format("invalid column index {}", col)});
  const auto type = column_type(col);
  if (type == ColumnType::Null) return std::optional<std::string_view>{};
  if (type != ColumnType::Text) return std::unexpected(type_error(col, "TEXT"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int size = sqlite3_column_bytes(stmt_, col);
  if (!data) return std::optional<std::string_view>(std::in_place);
  return std::optional<std::string_view>(std::in_place, data, static_cast<std::size_t>(size));
}

Cell Statement::cell(int col) const {
  // The value is the statement's own result register, read in place: one call with the statement
  // API's locking and error bookkeeping instead of one per check and read. Like every read of a
  // statement it belongs to the thread stepping it.
  sqlite3_value* value = sqlite3_column_value(stmt_, col);
  Cell out;
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      out.type = ColumnType::Integer;
      out.integer = sqlite3_value_int64(value);
      break;
    case SQLITE_FLOAT:
      out.type = ColumnType::Real;
      out.real = sqlite3_value_double(value);
      break;
    case SQLITE_TEXT: {
      out.type = ColumnType::Text;
      const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
      if (data) out.text = {data, static_cast<std::size_t>(sqlite3_value_bytes(value))};
      break;
    }
    case SQLITE_BLOB: {
      out.type = ColumnType::Blob;
      const auto* data = static_cast<const char*>(sqlite3_value_blob(value));
      if (data) out.text = {data, static_cast<std::size_t>(sqlite3_value_bytes(value))};
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace quorix_core::sqlite
