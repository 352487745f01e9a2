// Registration of the history window's commands with the dispatcher.
#include "app/commands/history.hpp"
#include "app/commands/history_correction.hpp"
#include "app/commands/registry.hpp"
#include "app/shell/state.hpp"

namespace quorix_app::commands {
namespace {

using history::HistoryFilterArgs;
using quorix_core::history::HistoryDb;

// Decodes the five filter arguments in their order; the first failure wins.
std::expected<HistoryFilterArgs, std::string> filter_args(const Args& args) {
  HistoryFilterArgs f;
  auto app = args.get_optional<std::string>("appFilter");
  if (!app) return std::unexpected(app.error());
  auto mode = args.get_optional<std::string>("modeFilter");
  if (!mode) return std::unexpected(mode.error());
  auto search = args.get_optional<std::string>("search");
  if (!search) return std::unexpected(search.error());
  auto from = args.get_optional<std::int64_t>("dateFrom");
  if (!from) return std::unexpected(from.error());
  auto to = args.get_optional<std::int64_t>("dateTo");
  if (!to) return std::unexpected(to.error());
  f.app_filter = *app;
  f.mode_filter = *mode;
  f.search = *search;
  f.date_from = *from;
  f.date_to = *to;
  return f;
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

}  // namespace

void register_history_commands(CommandTable& table) {
  table.add_sync("clear_history", [](CommandContext& ctx, const Args&) {
    return with_history(ctx, [](HistoryDb& db) { return history::clear_history(db); });
  });
  table.add_sync("correct_history", [](CommandContext& ctx, const Args& args) -> Outcome {
    auto id = args.get<std::int64_t>("id");
    if (!id) return std::unexpected(id.error());
    auto corrected = args.get<std::string>("correctedText");
    if (!corrected) return std::unexpected(corrected.error());
    return correct_history(*ctx.state, *id, std::move(*corrected));
  });
  table.add_sync("count_history", [](CommandContext& ctx, const Args& args) -> Outcome {
    auto f = filter_args(args);
    if (!f) return std::unexpected(f.error());
    return with_history(ctx, [&](HistoryDb& db) { return history::count_history(db, *f); });
  });
  table.add_sync("query_history", [](CommandContext& ctx, const Args& args) -> Outcome {
    auto offset = args.get<std::int64_t>("offset");
    if (!offset) return std::unexpected(offset.error());
    auto limit = args.get<std::int64_t>("limit");
    if (!limit) return std::unexpected(limit.error());
    auto f = filter_args(args);
    if (!f) return std::unexpected(f.error());
    return with_history(ctx, [&](HistoryDb& db) { return history::query_history(db, *offset, *limit, *f); });
  });
  table.add_sync("delete_history", [](CommandContext& ctx, const Args& args) -> Outcome {
    auto id = args.get<std::int64_t>("id");
    if (!id) return std::unexpected(id.error());
    return with_history(ctx, [&](HistoryDb& db) { return history::delete_history(db, *id); });
  });
  table.add_sync("get_distinct_apps", [](CommandContext& ctx, const Args&) {
    return with_history(ctx, [](HistoryDb& db) { return history::get_distinct_apps(db); });
  });
  table.add_sync("get_distinct_modes", [](CommandContext& ctx, const Args&) {
    return with_history(ctx, [](HistoryDb& db) { return history::get_distinct_modes(db); });
  });
  table.add_sync("get_stats", [](CommandContext& ctx, const Args& args) -> Outcome {
    auto from = args.get_optional<std::int64_t>("dateFrom");
    if (!from) return std::unexpected(from.error());
    auto to = args.get_optional<std::int64_t>("dateTo");
    if (!to) return std::unexpected(to.error());
    return with_history(ctx, [&](HistoryDb& db) { return history::get_stats(db, *from, *to); });
  });
}

}  // namespace quorix_app::commands
