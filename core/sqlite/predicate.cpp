#include "core/sqlite/predicate.hpp"

#include <sqlite3.h>

namespace quorix_core::sqlite {

namespace {

void call_test(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto& test = *static_cast<const ScopedPredicate::Test*>(sqlite3_user_data(ctx));
  const int type = sqlite3_value_type(argv[0]);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const auto* bytes = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(argv[0]))
                                          : sqlite3_value_blob(argv[0]);
  const int size = sqlite3_value_bytes(argv[0]);
  const std::string_view text(static_cast<const char*>(bytes), bytes ? static_cast<std::size_t>(size) : 0);
  sqlite3_result_int(ctx, test(text) ? 1 : 0);
}

constexpr int kFlags = SQLITE_UTF8 | SQLITE_DIRECTONLY;

}  // namespace

std::expected<ScopedPredicate, Error> ScopedPredicate::install(Connection& conn, std::string name,
                                                               Test test) {
  auto held = std::make_unique<Test>(std::move(test));
  const int rc = sqlite3_create_function_v2(conn.handle(), name.c_str(), 1, kFlags, held.get(), call_test,
                                            nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(Error{rc, sqlite3_errmsg(conn.handle())});
  return ScopedPredicate(conn, std::move(name), std::move(held));
}

ScopedPredicate::~ScopedPredicate() {
  // A moved-from object has no test and registered nothing.
  if (!test_) return;
  sqlite3_create_function_v2(conn_->handle(), name_.c_str(), 1, kFlags, nullptr, nullptr, nullptr, nullptr,
                             nullptr);
}

}  // namespace quorix_core::sqlite
