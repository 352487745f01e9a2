// fetch_avatar_config, get_avatar_config, read_avatar_file.
#include "app/commands/avatar_cache/cache.hpp"
#include "app/commands/avatar_cache/refresh.hpp"
#include "app/commands/registry.hpp"
#include "app/framework/state.hpp"
#include "core/serde/serde.hpp"

namespace quorix_app::commands {

namespace {

using boost::asio::awaitable;

Outcome config_answer(const avatar_cache::ResolvedAvatarConfig& config) {
  return json_answer(quorix_core::serde::to_json_value(config));
}

}  // namespace

void register_avatar_cache_commands(CommandTable& table) {
  table.add_async("fetch_avatar_config", [](CommandContext& ctx, Payload) -> awaitable<Outcome> {
    if (ctx.state == nullptr) co_return config_answer(avatar_cache::get_avatar_config_local());
    auto refreshing = avatar_cache::fetch_avatar_config_inner(*ctx.state);
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
    co_return config_answer(*refreshed);
  });
  table.add_async("get_avatar_config", [](CommandContext&, Payload) -> awaitable<Outcome> {
    co_return config_answer(avatar_cache::get_avatar_config_local());
  });
  table.add_sync("read_avatar_file", [](CommandContext&, const Args& args) -> Outcome {
    auto path = args.get<std::string>("path");
    if (!path) return std::unexpected(path.error());
    auto bytes = avatar_cache::read_avatar_file(*path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return Outcome(std::in_place, std::in_place_index<1>, std::move(*bytes));
  });
}

}  // namespace quorix_app::commands
