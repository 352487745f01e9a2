// The history window's commands: argument records, handlers and their registration.
#include "app/commands/history.hpp"

#include "app/commands/history_correction.hpp"
#include "app/commands/registry.hpp"
#include "app/framework/state.hpp"
#include "core/history/json.hpp"

namespace quorix_app::commands::history {

namespace {

using quorix_core::history::HistoryQuery;

HistoryQuery to_query(const HistoryFilterArgs& f, std::int64_t offset, std::int64_t limit) {
  HistoryQuery q;
  q.date_from = f.date_from;
  q.date_to = f.date_to;
  q.app_filter = f.app_filter;
  q.mode_filter = f.mode_filter;
  q.search = f.search;
  q.offset = offset;
  q.limit = limit;
  return q;
}

// Turns a store result into the command's answer: its JSON, or the error's display text.
template <typename T>
CommandResult answer(const quorix_core::history::Result<T>& result) {
  if (!result) return std::unexpected(result.error().message());
  if constexpr (std::is_void_v<T>) {
    return nlohmann::ordered_json(nullptr);
  } else {
    return nlohmann::ordered_json(*result);
  }
}

}  // namespace

CommandResult clear_history(quorix_core::history::HistoryDb& db) { return answer(db.clear_history()); }

CommandResult count_history(quorix_core::history::HistoryDb& db, const HistoryFilterArgs& filter) {
  return answer(db.count_history(to_query(filter, 0, 0)));
}

CommandResult query_history(quorix_core::history::HistoryDb& db, std::int64_t offset, std::int64_t limit,
                            const HistoryFilterArgs& filter) {
  return answer(db.query_history(to_query(filter, offset, limit)));
}

CommandResult delete_history(quorix_core::history::HistoryDb& db, std::int64_t id) {
  return answer(db.delete_history(id));
}

CommandResult get_distinct_apps(quorix_core::history::HistoryDb& db) {
  return answer(db.get_distinct_apps());
}

CommandResult get_distinct_modes(quorix_core::history::HistoryDb& db) {
  return answer(db.get_distinct_modes());
}

CommandResult get_stats(quorix_core::history::HistoryDb& db, std::optional<std::int64_t> date_from,
                        std::optional<std::int64_t> date_to) {
  return answer(db.aggregate_stats(date_from, date_to));
}

}  // namespace quorix_app::commands::history

namespace quorix_app::commands {
namespace {

using history::HistoryFilterArgs;
using quorix_core::history::HistoryDb;
using quorix_core::serde::field;
using quorix_core::serde::record;
using quorix_core::serde::tag;

// The other argument sets, each decoded whole before its command runs.
struct PageArgs {
  std::int64_t offset = 0;
  std::int64_t limit = 0;
};
constexpr auto serde_record(tag<PageArgs>) {
  return record<PageArgs>("PageArgs", field("offset", &PageArgs::offset), field("limit", &PageArgs::limit));
}

struct DateRangeArgs {
  std::optional<std::int64_t> date_from;
  std::optional<std::int64_t> date_to;
};
constexpr auto serde_record(tag<DateRangeArgs>) {
  return record<DateRangeArgs>("DateRangeArgs", field("dateFrom", &DateRangeArgs::date_from),
                               field("dateTo", &DateRangeArgs::date_to));
}

struct IdArgs {
  std::int64_t id = 0;
};
constexpr auto serde_record(tag<IdArgs>) { return record<IdArgs>("IdArgs", field("id", &IdArgs::id)); }

struct CorrectionArgs {
  std::int64_t id = 0;
  std::string corrected_text;
};
constexpr auto serde_record(tag<CorrectionArgs>) {
  return record<CorrectionArgs>("CorrectionArgs", field("id", &CorrectionArgs::id),
                                field("correctedText", &CorrectionArgs::corrected_text));
}

// Runs `op` on the history store under the engine lock.
template <typename Op>
Outcome with_history(CommandContext& ctx, Op&& op) {
  auto lock = lock_or_recover(ctx.state->engine_mutex);
  if (!ctx.state->engine) return std::unexpected(std::string("history store is not open"));
  auto result = op(ctx.state->engine->history_db());
  if (!result) return std::unexpected(result.error());
  return Answer(std::move(*result));
}

// A command whose arguments decode into `ArgRecord` (in the record's order) and then run `op` on
// the store; a decoding failure answers at once and reads nothing.
template <typename ArgRecord, typename Op>
void add_history_command(CommandTable& table, std::string_view name, Op op) {
  table.add_sync(name, [op](CommandContext& ctx, const Args& args) -> Outcome {
    auto decoded = args.decode<ArgRecord>();
    if (!decoded) return std::unexpected(decoded.error());
    return with_history(ctx, [&](HistoryDb& db) { return op(db, *decoded); });
  });
}

// For commands without arguments.

}  // namespace

void register_history_commands(CommandTable& table) {
  add_history_command<NoArgs>(table, "clear_history",
                              [](HistoryDb& db, NoArgs) { return history::clear_history(db); });
  table.add_sync("correct_history", [](CommandContext& ctx, const Args& args) -> Outcome {
    auto decoded = args.decode<CorrectionArgs>();
    if (!decoded) return std::unexpected(decoded.error());
    return correct_history(*ctx.state, decoded->id, std::move(decoded->corrected_text));
  });
  add_history_command<HistoryFilterArgs>(
      table, "count_history",
      [](HistoryDb& db, const HistoryFilterArgs& f) { return history::count_history(db, f); });
  table.add_sync("query_history", [](CommandContext& ctx, const Args& args) -> Outcome {
    auto page = args.decode<PageArgs>();
    if (!page) return std::unexpected(page.error());
    auto filter = args.decode<HistoryFilterArgs>();
    if (!filter) return std::unexpected(filter.error());
    return with_history(
        ctx, [&](HistoryDb& db) { return history::query_history(db, page->offset, page->limit, *filter); });
  });
  add_history_command<IdArgs>(table, "delete_history",
                              [](HistoryDb& db, IdArgs a) { return history::delete_history(db, a.id); });
  add_history_command<NoArgs>(table, "get_distinct_apps",
                              [](HistoryDb& db, NoArgs) { return history::get_distinct_apps(db); });
  add_history_command<NoArgs>(table, "get_distinct_modes",
                              [](HistoryDb& db, NoArgs) { return history::get_distinct_modes(db); });
  add_history_command<DateRangeArgs>(table, "get_stats", [](HistoryDb& db, DateRangeArgs a) {
    return history::get_stats(db, a.date_from, a.date_to);
  });
}

}  // namespace quorix_app::commands
