#include "core/sqlite/transaction.hpp"

#include <sqlite3.h>

namespace quorix_core::sqlite {

namespace {
// Savepoints may share a name: RELEASE and ROLLBACK TO act on the innermost one.
constexpr const char* kSavepoint = "SAVEPOINT quorix_nested";
constexpr const char* kRelease = "RELEASE quorix_nested";
constexpr const char* kRollbackNested = "ROLLBACK TO quorix_nested; RELEASE quorix_nested";
}  // namespace

std::expected<Transaction, Error> Transaction::begin(Connection& conn, Mode mode) {
  const bool nested = sqlite3_get_autocommit(conn.handle()) == 0;
  auto started = conn.exec(nested                    ? kSavepoint
                           : mode == Mode::Immediate ? "BEGIN IMMEDIATE"
                                                     : "BEGIN DEFERRED");
  if (!started) return std::unexpected(started.error());
  return Transaction(conn, nested);
}

Transaction::~Transaction() { rollback(); }

std::expected<void, Error> Transaction::commit() {
  if (!conn_) return std::unexpected(Error{SQLITE_MISUSE, "transaction already ended"});
  auto done = conn_->exec(nested_ ? kRelease : "COMMIT");
  // A failed COMMIT leaves the transaction open (SQLITE_BUSY); end it so that the
  // connection is not left inside a transaction nobody owns.
  if (!done) rollback();
  conn_ = nullptr;
  return done;
}

void Transaction::rollback() {
  if (!conn_) return;
  // An error that already ended the outer transaction leaves no savepoint to roll back to;
  // then there is nothing left to undo.
  if (!nested_ || sqlite3_get_autocommit(conn_->handle()) == 0)
    (void)conn_->exec(nested_ ? kRollbackNested : "ROLLBACK");
  conn_ = nullptr;
}

}  // namespace quorix_core::sqlite
