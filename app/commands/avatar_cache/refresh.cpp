// g++ 12 reports Asio's own frame allocator as a mismatched new/delete once a coroutine frame
// holds a large record; Asio allocates and frees the frames with the matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/commands/avatar_cache/refresh.hpp"

#include <system_error>

#include "app/commands/account_state.hpp"
#include "app/commands/avatar_cache/cache.hpp"
#include "app/commands/avatar_cache/download.hpp"
#include "app/framework/state.hpp"
#include "core/account/backend.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/logging.hpp"
#include "core/serde/serde.hpp"

namespace quorix_app::commands::avatar_cache {

namespace fs = std::filesystem;
namespace net = quorix_core::net;
namespace rt = quorix_core::runtime;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kRefreshLog = "quorix_app::commands::avatar_cache";
constexpr std::size_t kMaxDetailBytes = 4u << 20;

// The role id of the dialog parameters: "role" when the key is there, else "system_role"; a
// value that is not a string counts as empty.
std::string configured_role(const nlohmann::ordered_json& extra) {
  if (!extra.is_object()) return {};
  const auto role = extra.find("role");
  const auto& value = role != extra.end() ? *role : extra.value("system_role", nlohmann::ordered_json());
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

net::HttpClient engine_http_client(AppState& state) {
  auto lock = lock_or_recover(state.engine_mutex);
  if (state.engine && state.engine->http_client()) return *state.engine->http_client();
  return quorix_core::account::backend_http_client();
}

awaitable<std::expected<std::string, std::string>> fetch_agent_detail_body(net::HttpClient& client,
                                                                           std::string_view base,
                                                                           std::string_view role_id) {
  const DownloadLimits limits = download_limits();
  net::HttpRequest request;
  request.url = agent_detail_url(base, role_id);
  request.connect_timeout = limits.connect;
  request.idle_timeout = limits.idle;
  auto opening = client.open(std::move(request));
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected("fetch agent detail: " + stream.error().text());
  if (stream->status() < 200 || stream->status() > 299)
    co_return std::unexpected("fetch agent detail: HTTP " + net::status_text(stream->status()));
  std::string body;
  for (;;) {
    auto reading = stream->next();
    auto piece = co_await std::move(reading);
    if (!piece) co_return std::unexpected("parse agent detail: " + piece.error().text());
    if (!*piece) break;
    body += **piece;
    // A role description is a small record; a body without end is refused.
    if (body.size() > kMaxDetailBytes)
      co_return std::unexpected("parse agent detail: body larger than " + std::to_string(kMaxDetailBytes) +
                                " bytes");
  }
  co_return body;
}

awaitable<std::expected<std::pair<std::string, AgentDetail>, std::string>> fetch_from_agent_server(
    AppState& state) {
  if (state.account == nullptr) co_return std::unexpected(std::string("No dialog config available"));
  auto& remote = state.account->remote;
  auto config = remote.current();
  if (!config) {
    auto fetching = remote.fetch();
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    config = remote.current();
  }
  if (!config || !config->dialog) co_return std::unexpected(std::string("No dialog config available"));
  const std::string endpoint = config->dialog->base_url;
  const std::string role = configured_role(config->dialog->extra_params);
  if (role.empty()) co_return std::unexpected(std::string("No role configured in dialog config"));

  auto base = ws_to_http_base(endpoint);
  if (!base) co_return std::unexpected(std::move(base.error()));

  auto client = engine_http_client(state);
  auto fetching = fetch_agent_detail_body(client, *base, role);
  auto body = co_await std::move(fetching);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto detail = quorix_core::serde::from_json<AgentDetailResponse>(*body);
  if (!detail) co_return std::unexpected("parse agent detail: " + detail.error().message());
  if (!detail->agent.vrm_url) co_return std::unexpected(std::string("Agent has no avatar model configured"));
  co_return std::pair<std::string, AgentDetail>(std::move(*base), std::move(detail->agent));
}

awaitable<std::expected<void, std::string>> download_file(net::HttpClient client, std::string url,
                                                          fs::path dest) {
  auto downloading = download_to(std::move(client), std::move(url), std::move(dest), DownloadTexts::Refresh);
  auto done = co_await std::move(downloading);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, std::string>();
}

awaitable<std::expected<ResolvedAvatarConfig, std::string>> download_and_cache(std::string base,
                                                                               AgentDetail detail) {
  for (const auto& dir : {models_dir(), animations_dir()}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) co_return std::unexpected(rt::os_error_text(ec));
  }
  net::HttpClient client;
  if (!detail.vrm_url) co_return std::unexpected(std::string("No avatar model url"));

  ResolvedAvatarConfig out;
  const fs::path model = models_dir() / url_to_filename(*detail.vrm_url);
  std::error_code ec;
  if (!fs::exists(model, ec)) {
    auto downloading = download_file(client, resolve_url(base, *detail.vrm_url), model);
    auto done = co_await std::move(downloading);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  for (const auto& motion : detail.capabilities.motions) {
    const fs::path file = animations_dir() / url_to_filename(motion.vrma_url);
    if (!fs::exists(file, ec)) {
      auto downloading = download_file(client, resolve_url(base, motion.vrma_url), file);
      auto done = co_await std::move(downloading);
      if (!done) co_return std::unexpected(std::move(done.error()));
    }
    out.animations.push_back({motion.name, motion.type, path_text(file)});
    out.action_map.insert_or_assign(motion.name, motion.name);
  }
  out.vrm_url = path_text(model);
  co_return out;
}

awaitable<std::expected<ResolvedAvatarConfig, std::string>> fetch_avatar_config_inner(AppState& state) {
  auto fetching = fetch_from_agent_server(state);
  auto fetched = co_await std::move(fetching);
  if (!fetched) {
    rt::log::warn(kRefreshLog, "avatar: agent server fetch failed: {}, trying disk cache", fetched.error());
  } else {
    auto caching = download_and_cache(fetched->first, fetched->second);
    auto cached = co_await std::move(caching);
    if (!cached) {
      rt::log::warn(kRefreshLog, "avatar: asset caching failed: {}, trying disk cache", cached.error());
    } else {
      if (auto saved = save_config_to_disk(fetched->second); !saved)
        rt::log::warn(kRefreshLog, "avatar: failed to save config to disk: {}", saved.error());
      co_return std::move(*cached);
    }
  }
  if (auto stored = load_config_from_disk()) {
    if (auto resolved = resolve_from_cache(*stored)) co_return std::move(*resolved);
  }
  co_return bundled_default_config();
}

}  // namespace quorix_app::commands::avatar_cache
