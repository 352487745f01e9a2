#pragma once
#include <string>

namespace quorix_core::sqlite {

// A failure of the database layer: SQLite's result code and its own error text, or our
// text for the checks SQLite does not make (column types, parameter counts).
struct Error {
  int code = 0;
  std::string message;
};

}  // namespace quorix_core::sqlite
