// The learning tables: recorded edits, per-word help and harm, the correction examples
// read at each dictation start, and the clean-up run at start.
#include <algorithm>
#include <limits>
#include <string>

#include <sqlite3.h>

#include "core/history/clock.hpp"
#include "core/history/db_error.hpp"
#include "core/history/dictionary.hpp"
#include "core/history/history_db.hpp"
#include "core/history/rows.hpp"
#include "core/sqlite/transaction.hpp"

namespace quorix_core::history {

namespace {

constexpr std::int64_t kNinetyDays = 7'776'000;
constexpr std::int64_t kHundredEightyDays = 15'552'000;

Result<void> record_outcome(sqlite::Connection& conn, std::string_view sql, std::string_view step,
                            std::string_view word, std::string_view source) {
  const sqlite::Value values[] = {std::string(word), std::string(source), now_millis()};
  if (auto r = conn.execute(sql, values); !r) return std::unexpected(db_error(step, r.error()));
  return {};
}

}  // namespace

Result<void> HistoryDb::insert_edit_track(std::int64_t history_id, std::string_view trigger_type,
                                          std::string_view original_text, std::string_view edited_text,
                                          bool is_large_modify, std::uint64_t added_count,
                                          std::uint64_t removed_count) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (added_count > kMax || removed_count > kMax)
    return std::unexpected(db_error("insert edit track", sqlite::Error{SQLITE_RANGE, "count out of range"}));
  const sqlite::Value values[] = {
      history_id,
      std::string(trigger_type),
      std::string(original_text),
      std::string(edited_text),
      std::int64_t{is_large_modify ? 1 : 0},
      static_cast<std::int64_t>(added_count),
      static_cast<std::int64_t>(removed_count),
      now_seconds(),
  };
  auto r = conn_.execute(
      "INSERT INTO edit_tracks (history_id, trigger_type, original_text, edited_text, is_large_modify, "
      "added_count, removed_count, tracked_at, weight, last_used_at, use_count)\n"
      "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1.0, NULL, 0)",
      values);
  if (!r) return std::unexpected(db_error("insert edit track", r.error()));
  return {};
}

Result<void> HistoryDb::boost_edit_weight(std::string_view trigger_type, std::string_view edited_text) {
  const sqlite::Value values[] = {std::string(trigger_type), std::string(edited_text)};
  auto r = conn_.execute(
      "UPDATE edit_tracks SET weight = MIN(weight + 0.1, 1.0) "
      "WHERE trigger_type = ?1 AND LOWER(edited_text) = LOWER(?2) AND weight > 0",
      values);
  if (!r) return std::unexpected(db_error("boost_edit_weight", r.error()));
  return {};
}

Result<std::int64_t> HistoryDb::count_word_correction(std::string_view term) {
  const sqlite::Value values[] = {std::string(term)};
  auto row = sqlite::query_int64_row(
      conn_,
      "SELECT COUNT(*) FROM edit_tracks WHERE trigger_type IN ('word_correction', 'llm_word_extraction') "
      "AND edited_text = ?1",
      values, 1);
  if (!row) return std::unexpected(db_error("count_word_correction", row.error()));
  return (*row)[0];
}

Result<void> HistoryDb::record_word_helped(std::string_view word, std::string_view source) {
  return record_outcome(
      conn_,
      "INSERT INTO word_effectiveness (word, source, times_helped, times_harmed, last_used_at) "
      "VALUES (?1, ?2, 1, 0, ?3) ON CONFLICT(word, source) DO UPDATE SET "
      "times_helped = times_helped + 1, last_used_at = ?3",
      "record_word_helped", word, source);
}

Result<void> HistoryDb::record_word_harmed(std::string_view word, std::string_view source) {
  return record_outcome(
      conn_,
      "INSERT INTO word_effectiveness (word, source, times_helped, times_harmed, last_used_at) "
      "VALUES (?1, ?2, 0, 1, ?3) ON CONFLICT(word, source) DO UPDATE SET "
      "times_harmed = times_harmed + 1, last_used_at = ?3",
      "record_word_harmed", word, source);
}

Result<std::vector<std::string>> HistoryDb::get_ineffective_words(std::int64_t min_harmed) {
  auto stmt = conn_.prepare(
      "SELECT word FROM word_effectiveness WHERE source = 'dictionary' AND weight > 0 AND times_harmed >= ?1 "
      "AND CAST(times_helped AS REAL) / (times_helped + times_harmed) < 0.3");
  if (!stmt) return std::unexpected(db_error("get_ineffective_words", stmt.error()));
  if (auto r = stmt->bind_int64(1, min_harmed); !r)
    return std::unexpected(db_error("get_ineffective_words", r.error()));
  return collect<std::string>(*stmt, [](const sqlite::Statement& s) { return s.text(0); });
}

Result<std::vector<HistoryDb::EditGroup>> HistoryDb::edit_groups() {
  constexpr std::string_view kStep = "query_recent_user_edits";
  std::optional<std::int64_t> generation, version;
  if (edits_watched_) {
    auto g = sqlite::query_int64_row(conn_, "SELECT n FROM quorix_edit_generation", {}, 1);
    auto v = sqlite::query_int64_row(conn_, "PRAGMA data_version", {}, 1);
    if (g && v) generation = (*g)[0], version = (*v)[0];
  }
  if (generation && edit_groups_cache_ && edit_groups_cache_->edit_generation == *generation &&
      edit_groups_cache_->data_version == *version)
    return edit_groups_cache_->groups;
  edit_groups_cache_.reset();
  auto stmt = conn_.prepare(
      "SELECT COUNT(*) as cnt, MAX(timestamp) as last_ts, MIN(id) FROM history "
      "WHERE edited_text IS NOT NULL AND edited_text != '' AND edited_text != refined_text "
      "GROUP BY refined_text, edited_text");
  if (!stmt) return std::unexpected(db_error(kStep, stmt.error()));
  auto groups =
      collect<EditGroup>(*stmt, [](const sqlite::Statement& s) -> std::expected<EditGroup, sqlite::Error> {
        EditGroup g;
        auto read = RowReader(s)(g.count)(g.last_ts)(g.id).status();
        if (!read) return std::unexpected(read.error());
        return g;
      });
  if (!groups) return std::unexpected(groups.error());
  if (generation) edit_groups_cache_ = EditGroupsCache{*generation, *version, *groups};
  return groups;
}

Result<std::vector<UserEditPair>> HistoryDb::query_recent_user_edits(std::uint64_t limit,
                                                                     std::uint64_t floor) {
  // Pairs rank on their count and latest time alone, and only the few kept are returned: the
  // grouping reads numbers (and one row id per pair) and the texts are read for the kept ones,
  // instead of sorting and copying the texts of every edited dictation.
  struct Group {
    std::int64_t count = 0, last_ts = 0, id = 0;
    double score = 0;
  };
  constexpr std::string_view kStep = "query_recent_user_edits";
  const std::int64_t now = now_seconds();
  // One read of the file for both steps, so a write in between cannot pair a group with
  // texts it no longer has.
  auto tx = sqlite::Transaction::begin(conn_, sqlite::Transaction::Mode::Deferred);
  if (!tx) return std::unexpected(db_error(kStep, tx.error()));
  auto grouped = edit_groups();
  if (!grouped) return std::unexpected(grouped.error());
  std::vector<Group> groups;
  groups.reserve(grouped->size());
  for (const EditGroup& g : *grouped)
    groups.push_back(Group{g.count, g.last_ts, g.id, edit_pair_score(g.count, g.last_ts, now)});
  // The order the ranking breaks ties in: most frequent, then latest, then the grouping order.
  std::ranges::stable_sort(groups, [](const Group& a, const Group& b) {
    return a.count != b.count ? a.count > b.count : a.last_ts > b.last_ts;
  });
  std::erase_if(groups, [](const Group& g) { return !(g.score > 0.0); });
  std::ranges::stable_sort(groups, [](const Group& a, const Group& b) { return a.score > b.score; });
  const std::uint64_t keep = std::min<std::uint64_t>(groups.size(), std::max(limit, floor));
  groups.resize(static_cast<std::size_t>(keep));

  auto texts = conn_.prepare("SELECT refined_text, edited_text FROM history WHERE id = ?1");
  if (!texts) return std::unexpected(db_error(kStep, texts.error()));
  std::vector<UserEditPair> pairs;
  pairs.reserve(groups.size());
  for (const auto& g : groups) {
    texts->reset();
    if (auto r = texts->bind_int64(1, g.id); !r) return std::unexpected(db_error(kStep, r.error()));
    auto row = texts->step();
    if (!row) return std::unexpected(db_error("read row", row.error()));
    if (!*row)
      return std::unexpected(db_error("read row", sqlite::Error{SQLITE_NOTFOUND, "edited row vanished"}));
    UserEditPair pair;
    if (auto read = RowReader(*texts)(pair.refined_text)(pair.edited_text).status(); !read)
      return std::unexpected(db_error("read row", read.error()));
    pair.score = g.score;
    pairs.push_back(std::move(pair));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(kStep, r.error()));
  return pairs;
}

Result<void> HistoryDb::update_edited_text(std::int64_t history_id, std::string_view edited_text,
                                           bool has_reverted_ai) {
  const sqlite::Value values[] = {std::string(edited_text), std::int64_t{has_reverted_ai ? 1 : 0},
                                  history_id};
  if (auto r =
          conn_.execute("UPDATE history SET edited_text = ?1, has_reverted_ai = ?2 WHERE id = ?3", values);
      !r)
    return std::unexpected(db_error("update edited_text", r.error()));
  return {};
}

Result<void> HistoryDb::run_maintenance() {
  const std::int64_t now = now_seconds();
  const std::int64_t edit_cutoff = now - kNinetyDays;
  const sqlite::Value edits[] = {edit_cutoff};
  if (auto r = conn_.execute("DELETE FROM edit_tracks WHERE weight <= 0 AND tracked_at < ?1", edits); !r)
    return std::unexpected(db_error("maintenance edit_tracks", r.error()));
  const sqlite::Value terms[] = {now - kHundredEightyDays};
  if (auto r = conn_.execute(
          "DELETE FROM dictionary WHERE weight <= 0 AND category IN ('auto', 'auto_llm') AND created_at < ?1",
          terms);
      !r)
    return std::unexpected(db_error("maintenance dictionary", r.error()));
  // This table keeps milliseconds.
  const sqlite::Value words[] = {edit_cutoff * 1000};
  if (auto r = conn_.execute("DELETE FROM word_effectiveness WHERE weight <= 0 AND last_used_at < ?1", words);
      !r)
    return std::unexpected(db_error("maintenance word_effectiveness", r.error()));
  return {};
}

}  // namespace quorix_core::history
