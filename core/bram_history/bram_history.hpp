#pragma once
// The agent workspace's conversation history: sessions and their messages in
// `bram_history.db` of the data folder. Nothing is kept in memory but the path: every
// operation opens its own connection (rollback journal, busy timeout) and closes it again, so
// the front-end and sub-agent tasks may write from any thread at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors/errors.hpp"
#include "core/serde/record.hpp"
#include "core/sqlite/connection.hpp"

namespace quorix_core::bram_history {

template <typename T>
using Result = std::expected<T, errors::QuorixError>;

struct BramMessageRecord {
  std::int64_t id = 0;
  std::string session_id;
  std::string msg_id;
  std::string role;
  std::int64_t created_at = 0;
  std::string state;
  std::string text;
  nlohmann::json payload;
};
constexpr auto serde_record(serde::tag<BramMessageRecord>) {
  using serde::field;
  using R = BramMessageRecord;
  return serde::record<R>("BramMessageRecord", serde::RecordOptions{.array_form = true},
                          field("id", &R::id).or_default(), field("session_id", &R::session_id),
                          field("msg_id", &R::msg_id), field("role", &R::role),
                          field("created_at", &R::created_at), field("state", &R::state),
                          field("text", &R::text).or_default(), field("payload", &R::payload));
}

struct BramSessionRecord {
  std::string session_id;
  std::optional<std::string> title;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t message_count = 0;
};
QUORIX_RECORD(BramSessionRecord, session_id, title, created_at, updated_at, message_count)

struct SessionTurn {
  std::string role;
  std::string text;
};

// Paging position: the (created_at, id) of the oldest message already shown.
using Cursor = std::pair<std::int64_t, std::int64_t>;

// HOME, else USERPROFILE, else "."; then ".quorix/bram_history.db".
std::filesystem::path db_path();

// The session every message without an owner moves into when an old file is brought up to date.
inline constexpr std::string_view kLegacySessionId = "legacy-history";

// The first 30 characters of the trimmed text with line feeds as blanks, and "…" when cut.
std::string truncate_title(std::string_view text);

class BramHistoryDb {
 public:
  static Result<BramHistoryDb> open(const std::filesystem::path& path);
  // Creates the folder, the tables, brings an old file's columns up to date and indexes.
  static Result<void> init(const std::filesystem::path& path);

  Result<void> migrate_legacy();
  Result<void> upsert(const BramMessageRecord& record);
  sqlite::Connection& connection() { return conn_; }

 private:
  explicit BramHistoryDb(sqlite::Connection conn) : conn_(std::move(conn)) {}
  sqlite::Connection conn_;
};

Result<void> upsert(const BramMessageRecord& record);
// Oldest first; a limit below 1 counts as 1; with a cursor only messages strictly before it.
Result<std::vector<BramMessageRecord>> load(std::string_view session_id, std::int64_t limit,
                                            std::optional<Cursor> cursor);
// The last `limit` messages with text, oldest first.
Result<std::vector<SessionTurn>> recent_turns(std::string_view session_id, std::int64_t limit);
Result<std::vector<BramSessionRecord>> list_sessions();
Result<std::vector<BramSessionRecord>> search_sessions(std::string_view query);
Result<void> create_session(std::string_view session_id, std::optional<std::string> title);
Result<void> rename_session(std::string_view session_id, std::string_view title);
Result<void> delete_session(std::string_view session_id);
Result<void> clear_all();
// Sub-agent messages left "streaming" by an ended process become "interrupted".
Result<std::uint64_t> mark_streaming_interrupted();

// Forgets the initialised path so that a test can point the next operation at a new HOME.
void reset_for_testing();

}  // namespace quorix_core::bram_history
