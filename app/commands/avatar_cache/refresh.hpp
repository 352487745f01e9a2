#pragma once
// The avatar refresh: the selected role's description from the dialog service, its model and
// animations cached, "config.json" rewritten; when any of that fails, the stored description,
// and then the built-in avatar. The caller always gets a configuration.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/commands/avatar_cache/records.hpp"
#include "core/net/http_client.hpp"

namespace quorix_app {
struct AppState;
}

namespace quorix_app::commands::avatar_cache {

// The engine's shared HTTP client, copied out under the engine lock.
quorix_core::net::HttpClient engine_http_client(AppState& state);

// The body of a role's description from the dialog service's HTTP base; failures read
// "fetch agent detail: …" (no answer, or a status outside 2xx) or "parse agent detail: …"
// (the body did not arrive whole). The caller decodes the body.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_agent_detail_body(
    quorix_core::net::HttpClient& client, std::string_view base, std::string_view role_id);

// The dialog service's HTTP base and the selected role's description.
boost::asio::awaitable<std::expected<std::pair<std::string, AgentDetail>, std::string>>
fetch_from_agent_server(AppState& state);

// Makes sure the model and every animation are cached; the configuration pointing at them.
boost::asio::awaitable<std::expected<ResolvedAvatarConfig, std::string>> download_and_cache(
    std::string base, AgentDetail detail);

// One asset to `dest` with the given client.
boost::asio::awaitable<std::expected<void, std::string>> download_file(quorix_core::net::HttpClient client,
                                                                       std::string url,
                                                                       std::filesystem::path dest);

// Never produces an error.
boost::asio::awaitable<std::expected<ResolvedAvatarConfig, std::string>> fetch_avatar_config_inner(
    AppState& state);

}  // namespace quorix_app::commands::avatar_cache
