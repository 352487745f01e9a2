#include "core/sqlite/transaction.hpp"

#include <sqlite3.h>

namespace quorix_core::sqlite {

std::expected<Transaction, Error> Transaction::begin(Connection& conn, Mode mode) {
  auto started = conn.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!started) return std::unexpected(started.error());
  return Transaction(conn);
}

Transaction::~Transaction() { rollback(); }

std::expected<void, Error> Transaction::commit() {
  if (!conn_) return std::unexpected(Error{SQLITE_MISUSE, "transaction already ended"});
  auto done = conn_->exec("COMMIT");
  // A failed COMMIT leaves the transaction open (SQLITE_BUSY); end it so that the
  // connection is not left inside a transaction nobody owns.
  if (!done) rollback();
  conn_ = nullptr;
  return done;
}

void Transaction::rollback() {
  if (!conn_) return;
  (void)conn_->exec("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace quorix_core::sqlite
