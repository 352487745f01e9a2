#pragma once
// A one-argument SQL function, living as long as this object, that answers whether its text
// argument passes a test held in memory. A statement that must match rows against a large set
// (thousands of terms) tests each row with one hash lookup instead of binding the set as
// parameters or building it again inside the database.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/sqlite/connection.hpp"
#include "core/sqlite/error.hpp"

namespace quorix_core::sqlite {

class ScopedPredicate {
 public:
  using Test = std::function<bool(std::string_view)>;

  // Registers `name` on `conn`; the function gives 1 or 0 for a text (or blob) argument, compared
  // byte for byte including NUL bytes, and 0 for NULL or numbers. Only top-level SQL may call it.
  static std::expected<ScopedPredicate, Error> install(Connection& conn, std::string name, Test test);

  ScopedPredicate(ScopedPredicate&&) noexcept = default;
  ScopedPredicate& operator=(ScopedPredicate&&) = delete;
  ScopedPredicate(const ScopedPredicate&) = delete;
  ~ScopedPredicate();

 private:
  ScopedPredicate(Connection& conn, std::string name, std::unique_ptr<Test> test)
      : conn_(&conn), name_(std::move(name)), test_(std::move(test)) {}

  Connection* conn_;
  std::string name_;
  std::unique_ptr<Test> test_;  // stays at one address while SQLite holds it
};

}  // namespace quorix_core::sqlite
