#include "app/commands/pelion/runtime.hpp"

#include <mutex>
#include <system_error>

#include "app/commands/account_state.hpp"
#include "app/commands/pelion/questions.hpp"
#include "app/commands/pelion/runtime_config.hpp"
#include "app/commands/pelion/settings.hpp"
#include "app/plugins/pelion/versions.hpp"
#include "app/framework/exit.hpp"
#include "app/framework/state.hpp"
#include "core/config/sub_agent.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/logging.hpp"
#include "core/text/utf8.hpp"

#include <fmt/format.h>

namespace quorix_app::commands::pelion::runtime {

namespace fs = std::filesystem;
namespace log = quorix_core::runtime::log;
namespace rt = quorix_core::runtime;
namespace installer = quorix_app::plugins::pelion::installer;
using plugins::desktop_mcp::DesktopMcp;
using plugins::llm_proxy::LlmProxy;

namespace {

constexpr std::string_view kRuntimeLog = "quorix_app::commands::pelion::runtime";
constexpr std::int64_t kTokenFreshSeconds = 480;

std::mutex& pelion_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<PelionManager>& pelion_slot() {
  static std::shared_ptr<PelionManager> slot;
  return slot;
}
rt::AsyncMutex& start_lock() {
  static rt::AsyncMutex m;
  return m;
}

struct ProxyCell {
  rt::AsyncMutex init;
  std::mutex mutex;
  std::shared_ptr<LlmProxy> value;
};
ProxyCell& proxy_cell() {
  static ProxyCell cell;
  return cell;
}

struct DesktopMcpCell {
  std::mutex mutex;
  std::shared_ptr<DesktopMcp> value;
};
DesktopMcpCell& desktop_mcp_cell() {
  static DesktopMcpCell cell;
  return cell;
}

std::optional<quorix_core::config::RemoteServiceConfig> remote_config(const AppHandle& app) {
  if (!app.state || !app.state->account) return std::nullopt;
  return app.state->account->remote.current();
}

std::optional<quorix_core::config::CustomModel> active_custom_model(const AppHandle& app) {
  if (!app.state) return std::nullopt;
  auto lock = lock_or_recover(app.state->engine_mutex);
  if (!app.state->engine) return std::nullopt;
  return quorix_core::config::active_custom_model(app.state->engine->config().sub_agent);
}

// The interface language as the front-end picks it from the same setting: the runtime names its
// tool steps and permission options in it.
std::string interface_language(const AppHandle& app) {
  if (!app.state) return "zh";
  auto lock = lock_or_recover(app.state->engine_mutex);
  if (!app.state->engine) return "zh";
  const auto& primary = app.state->engine->config().primary_language;
  return primary == "简体中文" || primary == "繁體中文" ? "zh" : "en";
}

}  // namespace

std::shared_ptr<PelionManager> live_manager() {
  std::lock_guard lock(pelion_mutex());
  auto& slot = pelion_slot();
  if (slot) {
    auto client = slot->client();
    if (client && client->is_alive()) return slot;
    log::warn(kRuntimeLog, "[pelion] cached process is dead, clearing slot for cold restart");
    slot.reset();
  }
  return nullptr;
}

std::shared_ptr<PelionManager> held_manager() {
  std::lock_guard lock(pelion_mutex());
  return pelion_slot();
}

std::string pelion_cwd() {
  const fs::path dir = installer::pelion_workspace_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) log::warn(kRuntimeLog, "[pelion] mkdir workspace failed: {}", ec.message());
  return quorix_core::text::from_utf8_lossy(dir.native());
}

boost::asio::awaitable<std::expected<std::shared_ptr<DesktopMcp>, std::string>> ensure_desktop_mcp(
    AppHandle app) {
  auto& cell = desktop_mcp_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.value) {
    plugins::desktop_mcp::DesktopMcpOptions options;
    options.active_session = [] { return current_session_id(); };
    auto started = DesktopMcp::start(std::move(app), std::move(options));
    if (!started) co_return std::unexpected("start desktop_mcp: " + started.error());
    cell.value = std::move(*started);
  }
  co_return cell.value;
}

boost::asio::awaitable<std::expected<std::shared_ptr<LlmProxy>, std::string>> ensure_llm_proxy(
    AppHandle app) {
  auto& cell = proxy_cell();
  {
    std::lock_guard lock(cell.mutex);
    if (cell.value) co_return cell.value;
  }
  auto take = cell.init.lock();
  auto guard = co_await std::move(take);
  {
    std::lock_guard lock(cell.mutex);
    if (cell.value) co_return cell.value;
  }
  const auto config = remote_config(app);
  if (!config || !config->agent) co_return std::unexpected(std::string(kAgentNotConfigured));
  const std::string relay_base = normalize_relay_base(config->agent->base_url);
  log::info(kRuntimeLog, "[pelion] llm_proxy relay_base={}", relay_base);
  auto start = LlmProxy::start(relay_base, std::make_shared<AuthTokenProvider>(app), "pelion-runtime");
  auto started = co_await std::move(start);
  if (!started) co_return std::unexpected("start llm_proxy: " + started.error());
  auto proxy = std::make_shared<LlmProxy>(std::move(*started));
  std::lock_guard lock(cell.mutex);
  cell.value = proxy;
  co_return proxy;
}

boost::asio::awaitable<ManagerResult> ensure_started(AppHandle app) {
  if (auto m = live_manager()) co_return m;
  auto take = start_lock().lock();
  auto guard = co_await std::move(take);
  if (auto m = live_manager()) co_return m;

  const auto bin = PelionManager::resolve_bin_path();
  if (!bin) co_return std::unexpected(std::string(kBinaryNotFound));
  const auto custom = active_custom_model(app);

  const fs::path home = installer::pelion_root_dir() / "home";
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) log::warn(kRuntimeLog, "[pelion] mkdir PELION_HOME failed: {}", ec.message());
  write_progress_plugin(home);

  // The tool server's address carries its token; config.yaml and the environment are the only
  // places the runtime learns it from, and neither is ever logged.
  std::optional<std::string> mcp_url;
  std::shared_ptr<DesktopMcp> desktop;
  auto mcp = ensure_desktop_mcp(app);
  if (auto started = co_await std::move(mcp); started) {
    desktop = *started;
    mcp_url = desktop->mcp_url();
  } else {
    log::warn(kRuntimeLog, "[pelion] desktop_mcp 未启动，本次桌面工具不可用: {}", started.error());
  }

  std::map<std::string, std::string> env;
  if (custom) {
    write_pelion_config_custom(home, *custom, mcp_url);
    env["OPENAI_API_KEY"] = custom->api_key;
    log::info(kRuntimeLog, "[pelion] starting with custom model id={} provider={} model={}", custom->id,
              custom->provider, custom->model);
  } else {
    auto ensure = ensure_llm_proxy(app);
    auto proxy = co_await std::move(ensure);
    if (!proxy) co_return std::unexpected(proxy.error());
    // The proxy lends the user's token only to the holder of its per-start key.
    write_pelion_config(home, (*proxy)->port, (*proxy)->key, mcp_url);
    env["OPENAI_API_KEY"] = (*proxy)->key;
    log::info(kRuntimeLog, "[pelion] starting with official (member relay) model");
  }
  env["PELION_HOME"] = quorix_core::text::from_utf8_lossy(home.native());
  env["QUORIX_UI_LANGUAGE"] = interface_language(app);
  if (desktop) {
    env["QUORIX_HOOK_PORT"] = std::to_string(desktop->port());
    env["QUORIX_HOOK_TOKEN"] = desktop->token();
  }

  auto handler = std::make_shared<PelionReverseHandler>(app);
  auto manager = std::make_shared<PelionManager>(*bin);
  auto start = manager->start(std::move(env), handler, pelion_timings().initialize);
  if (auto started = co_await std::move(start); !started) co_return std::unexpected(started.error());
  {
    std::lock_guard lock(pelion_mutex());
    pelion_slot() = manager;
  }
  // The exit ends the process without running destructors: the runtime is ended by a step of it.
  static std::once_flag exit_step;
  std::call_once(exit_step, [] { quorix_app::terminate::add_exit_step(stop_runtime_now); });
  co_return manager;
}

void stop_runtime_now() {
  if (auto manager = held_manager())
    if (auto client = manager->client()) client->end_now(std::chrono::milliseconds(1500));
}

boost::asio::awaitable<void> restart_pelion() {
  auto take = start_lock().lock();
  auto guard = co_await std::move(take);
  std::shared_ptr<PelionManager> manager;
  {
    std::lock_guard lock(pelion_mutex());
    manager = std::exchange(pelion_slot(), nullptr);
  }
  if (!manager) co_return;
  if (auto client = manager->client()) {
    auto stop = client->shutdown();
    co_await std::move(stop);
  }
  log::info(kRuntimeLog, "[pelion] stopped for model switch / config reload");
}

boost::asio::awaitable<std::expected<std::string, std::string>> AuthTokenProvider::get_token() {
  const auto now_wall = rt::clock().wall_now();
  const std::int64_t now = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(now_wall.time_since_epoch()).count());
  auto config = remote_config(app_);
  const bool fresh = config && config->pemu_token && now - config->pemu_token->iat < kTokenFreshSeconds;
  if (!fresh) {
    if (!app_.state || !app_.state->account) co_return std::unexpected(std::string("Not logged in"));
    auto refresh = app_.state->account->remote.refresh_pemu_token();
    auto refreshed = co_await std::move(refresh);
    if (!refreshed) co_return std::unexpected(refreshed.error());
    config = remote_config(app_);
  }
  if (config && config->pemu_token) co_return config->pemu_token->token;
  co_return std::unexpected(std::string("pemu_token 未就绪（请登录）"));
}

boost::asio::awaitable<void> reset_runtime_for_testing() {
  auto stop = restart_pelion();
  co_await std::move(stop);
  auto& cell = proxy_cell();
  std::shared_ptr<LlmProxy> proxy;
  {
    std::lock_guard lock(cell.mutex);
    proxy = std::exchange(cell.value, nullptr);
  }
  if (proxy) proxy->stop(std::chrono::milliseconds(0));
  std::shared_ptr<DesktopMcp> desktop;
  {
    std::lock_guard lock(desktop_mcp_cell().mutex);
    desktop = std::exchange(desktop_mcp_cell().value, nullptr);
  }
  if (desktop) desktop->stop();
}

}  // namespace quorix_app::commands::pelion::runtime
