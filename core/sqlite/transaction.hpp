#pragma once
// A transaction that rolls back unless it was committed. Begun while the connection is already
// inside a transaction, it becomes a savepoint of that transaction: its commit keeps its work
// for the outer commit, and its rollback undoes only its own statements. So an operation that
// must be all-or-nothing can take a transaction without knowing whether its caller has one.
#include <expected>

#include "core/sqlite/connection.hpp"

namespace quorix_core::sqlite {

class Transaction {
 public:
  enum class Mode { Deferred, Immediate };

  // Immediate is the default: a writer takes the write lock up front, so it waits out the
  // busy timeout at BEGIN instead of failing half-way when another connection writes.
  static std::expected<Transaction, Error> begin(Connection& conn, Mode mode = Mode::Immediate);

  Transaction(Transaction&& other) noexcept : conn_(other.conn_), nested_(other.nested_) {
    other.conn_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  std::expected<void, Error> commit();
  // Rolls back now; the destructor then does nothing.
  void rollback();

 private:
  Transaction(Connection& conn, bool nested) : conn_(&conn), nested_(nested) {}
  Connection* conn_;
  bool nested_;
};

}  // namespace quorix_core::sqlite
