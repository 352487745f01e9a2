#pragma once
// The store's errors: the failing step, a colon, a blank and SQLite's text.
#include <string_view>

#include "core/errors/errors.hpp"
#include "core/sqlite/error.hpp"

namespace quorix_core::history {

inline errors::QuorixError db_error(std::string_view step, const sqlite::Error& error) {
  std::string detail(step);
  detail += ": ";
  detail += error.message;
  return errors::QuorixError::database(std::move(detail));
}

}  // namespace quorix_core::history
