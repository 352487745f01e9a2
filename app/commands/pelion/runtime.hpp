#pragma once
// At most one running agent runtime per process: started on demand after its configuration
// files are written afresh and the loopback model proxy runs, reused while its process lives,
// stopped when the model or the runtime version changes so that the next use starts anew.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/plugins/desktop_mcp/desktop_mcp.hpp"
#include "app/plugins/llm_proxy.hpp"
#include "app/plugins/pelion/manager.hpp"
#include "app/framework/app_handle.hpp"

namespace quorix_app::commands::pelion::runtime {

using quorix_app::plugins::pelion::manager::PelionManager;
using ManagerResult = std::expected<std::shared_ptr<PelionManager>, std::string>;

inline constexpr std::string_view kBinaryNotFound =
    "pelion binary not found — set QUORIX_PELION_BIN (dev) or install bundle to ~/.quorix/pelion/ (prod)";
inline constexpr std::string_view kAgentNotConfigured =
    "remote_config.agent 未配置，pelion 无法启动 (sub-agent 走 agent endpoint，不走 llm correction)";

boost::asio::awaitable<ManagerResult> ensure_started(AppHandle app);
std::shared_ptr<PelionManager> live_manager();
// The runtime held in the slot, alive or not (none before the first start).
std::shared_ptr<PelionManager> held_manager();
boost::asio::awaitable<void> restart_pelion();
// Kills the running runtime's whole process group at once. The application's exit runs it, so
// that no runtime, nor anything it started in its group, outlives the application.
void stop_runtime_now();
std::string pelion_cwd();
boost::asio::awaitable<std::expected<std::shared_ptr<plugins::llm_proxy::LlmProxy>, std::string>>
ensure_llm_proxy(AppHandle app);
// The desktop tool server, started on first use and kept for the rest of the process; a failed
// start ("start desktop_mcp: …") leaves nothing behind, so the next call tries again.
boost::asio::awaitable<std::expected<std::shared_ptr<plugins::desktop_mcp::DesktopMcp>, std::string>>
ensure_desktop_mcp(AppHandle app);

// The real-time service token of the stored service configuration, renewed through the account
// service when it was issued 480 seconds ago or earlier.
class AuthTokenProvider final : public plugins::llm_proxy::TokenProvider {
 public:
  explicit AuthTokenProvider(AppHandle app) : app_(std::move(app)) {}
  boost::asio::awaitable<std::expected<std::string, std::string>> get_token() override;

 private:
  AppHandle app_;
};

// Stops the runtime, the proxy and the desktop tool server and forgets them (tests start from a
// clean process state).
boost::asio::awaitable<void> reset_runtime_for_testing();

}  // namespace quorix_app::commands::pelion::runtime
