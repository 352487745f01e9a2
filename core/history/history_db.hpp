#pragma once
// The handle on `history.db`: dictations, the dictionary and the learning tables.
// One connection, used by one thread at a time (its owner serialises every call).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.hpp"
#include "core/history/record.hpp"
#include "core/history/stats.hpp"
#include "core/sqlite/connection.hpp"

namespace quorix_core::history {

using errors::QuorixError;

template <typename T>
using Result = std::expected<T, QuorixError>;

class HistoryDb {
 public:
  // Opens or creates the file, applies the connection settings, creates the schema and
  // migrates it to the current version.
  static Result<HistoryDb> open(const std::filesystem::path& path);
  // Replaces the connection by a new one to the same file; the old one stays on failure.
  Result<void> reconnect();

  Result<std::int64_t> insert_history(const NewHistoryRecord& record);

  // Listings and single records.
  Result<std::int64_t> count_history(const HistoryQuery& query);
  Result<std::vector<HistoryRecord>> query_history(const HistoryQuery& query);
  Result<void> delete_history(std::int64_t id);
  Result<std::vector<AppInfo>> get_distinct_apps();
  Result<std::vector<std::string>> get_distinct_modes();
  Result<std::optional<HistoryRecord>> get_history_record(std::int64_t id);
  // Deletes every dictation row; the learning tables and the id counter stay.
  Result<void> clear_history();

  // Dictionary.
  Result<void> add_dictionary_entry(std::string_view term, const std::optional<std::string>& category);
  Result<bool> remove_dictionary_entry(std::string_view term);
  // Removes the terms of `previous` and adds `terms` (no category) as one transaction: on any
  // failure the table keeps the previous list whole. Errors: "update dictionary: " followed by
  // the failing operation's message.
  Result<void> replace_dictionary(std::span<const std::string> previous, std::span<const std::string> terms);
  Result<void> update_dictionary_weight(std::string_view term, bool helped);
  Result<void> update_dictionary_usage(std::span<const std::string> terms);
  // Terms of positive weight, highest effective weight first.
  Result<std::vector<std::string>> get_dictionary_entries();

  // Learning tables.
  Result<void> insert_edit_track(std::int64_t history_id, std::string_view trigger_type,
                                 std::string_view original_text, std::string_view edited_text,
                                 bool is_large_modify, std::uint64_t added_count,
                                 std::uint64_t removed_count);
  Result<void> boost_edit_weight(std::string_view trigger_type, std::string_view edited_text);
  Result<std::int64_t> count_word_correction(std::string_view term);
  Result<void> record_word_helped(std::string_view word, std::string_view source);
  Result<void> record_word_harmed(std::string_view word, std::string_view source);
  Result<std::vector<std::string>> get_ineffective_words(std::int64_t min_harmed);
  Result<std::vector<UserEditPair>> query_recent_user_edits(std::uint64_t limit, std::uint64_t floor);
  Result<void> update_edited_text(std::int64_t history_id, std::string_view edited_text,
                                  bool has_reverted_ai);
  Result<void> run_maintenance();

  // Statistics over the inclusive range of Unix seconds (streaks cover the whole history).
  Result<HistoryStats> aggregate_stats(std::optional<std::int64_t> date_from,
                                       std::optional<std::int64_t> date_to);
  Result<EditStats> stats_edit(std::optional<std::int64_t> date_from, std::optional<std::int64_t> date_to);
  Result<StreakStats> stats_streak();

  const std::filesystem::path& path() const { return path_; }
  sqlite::Connection& connection() { return conn_; }

 private:
  HistoryDb(std::filesystem::path path, sqlite::Connection conn)
      : path_(std::move(path)), conn_(std::move(conn)) {}

  // The edited pairs grouped as the correction examples rank them: the count, the latest
  // time and one row id of each (refined text, edited text), in grouping order.
  struct EditGroup {
    std::int64_t count = 0, last_ts = 0, id = 0;
  };
  // What the grouping read last, and the state of the file it was read from: this connection's
  // own changes to edited rows (counted by temporary triggers) and other connections' commits
  // (SQLite's data version). Reading the groups walks every edited row's texts; a dictation
  // start reuses them while neither count has moved.
  struct EditGroupsCache {
    std::int64_t edit_generation = -1;
    std::int64_t data_version = -1;
    std::vector<EditGroup> groups;
  };
  // Installs the triggers on the current connection; without them nothing is cached.
  void watch_edits();
  Result<std::vector<EditGroup>> edit_groups();

  std::filesystem::path path_;
  sqlite::Connection conn_;
  bool edits_watched_ = false;
  std::optional<EditGroupsCache> edit_groups_cache_;
};

}  // namespace quorix_core::history
