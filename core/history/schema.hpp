#pragma once
// The schema of `history.db` and the steps that bring an older file to the current version.
#include <cstdint>
#include <expected>
#include <string_view>

#include "core/errors/errors.hpp"
#include "core/sqlite/connection.hpp"

namespace quorix_core::history {

inline constexpr std::int64_t kSchemaVersion = 5;

// Every table and index at creation; the migrations add what older files lack.
extern const std::string_view kCreateSchema;

// The stored version (0 when none or unreadable).
std::int64_t read_schema_version(sqlite::Connection& conn);

// Runs the migrations above `from`, each with its version row in one transaction (a savepoint
// when the caller already holds one), so a step that fails is undone whole while the steps
// before it stay.
std::expected<void, errors::QuorixError> migrate(sqlite::Connection& conn, std::int64_t from);

}  // namespace quorix_core::history
