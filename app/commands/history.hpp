#pragma once
// The history window's front-end commands, after their arguments are decoded (registered with
// the dispatcher by register_history_commands, with `correct_history`). The caller holds the
// engine lock for the whole call (it is the only serialisation of the history connection).
// Each answers with its JSON result or the error's display text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/history/history_db.hpp"
#include "core/serde/record.hpp"

namespace quorix_app::commands::history {

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// The filter arguments shared by `count_history` and `query_history`; absent means not applied.
struct HistoryFilterArgs {
  std::optional<std::string> app_filter;
  std::optional<std::string> mode_filter;
  std::optional<std::string> search;
  std::optional<std::int64_t> date_from;  // Unix seconds
  std::optional<std::int64_t> date_to;    // Unix seconds
};
constexpr auto serde_record(quorix_core::serde::tag<HistoryFilterArgs>) {
  using quorix_core::serde::field;
  return quorix_core::serde::record<HistoryFilterArgs>(
      "HistoryFilterArgs", field("appFilter", &HistoryFilterArgs::app_filter),
      field("modeFilter", &HistoryFilterArgs::mode_filter), field("search", &HistoryFilterArgs::search),
      field("dateFrom", &HistoryFilterArgs::date_from), field("dateTo", &HistoryFilterArgs::date_to));
}

// null
CommandResult clear_history(quorix_core::history::HistoryDb& db);
// number of matching records
CommandResult count_history(quorix_core::history::HistoryDb& db, const HistoryFilterArgs& filter);
// array of records, newest first
CommandResult query_history(quorix_core::history::HistoryDb& db, std::int64_t offset, std::int64_t limit,
                            const HistoryFilterArgs& filter);
// null, also when no record has the id
CommandResult delete_history(quorix_core::history::HistoryDb& db, std::int64_t id);
// array of {"app_name", "bundle_id"}
CommandResult get_distinct_apps(quorix_core::history::HistoryDb& db);
// array of mode names
CommandResult get_distinct_modes(quorix_core::history::HistoryDb& db);
// the statistics object
CommandResult get_stats(quorix_core::history::HistoryDb& db, std::optional<std::int64_t> date_from,
                        std::optional<std::int64_t> date_to);

}  // namespace quorix_app::commands::history
