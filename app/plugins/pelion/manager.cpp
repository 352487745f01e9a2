#include "app/plugins/pelion/manager.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "app/context/window_table.hpp"
#include "app/plugins/pelion/versions.hpp"
#include "core/runtime/logging.hpp"
#include "core/serde/debug.hpp"
#include "core/text/utf8.hpp"

namespace quorix_app::plugins::pelion::manager {

namespace fs = std::filesystem;
namespace acp = quorix_core::acp;
namespace log = quorix_core::runtime::log;

namespace {

constexpr std::string_view kManagerLog = "quorix_app::plugins::pelion::manager";

std::string debug_agent_info(const std::optional<acp::Implementation>& info) {
  if (!info) return "None";
  return fmt::format("Some(Implementation {{ name: {}, version: {} }})",
                     quorix_core::serde::debug(info->name), quorix_core::serde::debug(info->version));
}

}  // namespace

std::optional<fs::path> PelionManager::resolve_bin_path() {
  if (const char* env = std::getenv("QUORIX_PELION_BIN"); env && *env) {
    std::error_code ec;
    if (fs::exists(env, ec)) return fs::path(env);
  }
  return installer::resolve_installed();
}

std::shared_ptr<acp::AcpClient> PelionManager::client() const {
  std::lock_guard lock(client_mutex_);
  return client_;
}

boost::asio::awaitable<std::expected<void, std::string>> PelionManager::start(
    std::map<std::string, std::string> env, std::shared_ptr<acp::ReverseHandler> handler,
    std::chrono::milliseconds initialize_limit) {
  if (client()) co_return std::unexpected(std::string("pelion already started"));
  std::error_code ec;
  (void)fs::status(bin_, ec);
  if (ec || !fs::exists(bin_, ec)) co_return std::unexpected("pelion binary not found at " + bin_.string());
  const std::vector<std::string> args{"acp", "--accept-hooks"};
  if (!quorix_core::text::is_valid_utf8(bin_.native()))
    co_return std::unexpected(std::string("non-utf8 pelion bin path"));
  const fs::path cwd = installer::pelion_workspace_dir();
  fs::create_directories(cwd, ec);
  auto spawned = acp::AcpClient::spawn(bin_.string(), args, env, cwd.string(), std::move(handler));
  if (!spawned) co_return std::unexpected("spawn pelion acp failed: " + spawned.error().display());
  std::shared_ptr<acp::AcpClient> client = std::move(*spawned);

  acp::InitializeRequest init;
  init.protocolVersion = 1;
  init.clientCapabilities.fs.readTextFile = false;
  init.clientCapabilities.fs.writeTextFile = false;
  init.clientCapabilities.terminal = false;
  init.clientInfo = acp::Implementation{"quorix", std::string(quorix_app::context::kIdentity.version)};
  const auto limit =
      std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(initialize_limit));
  auto call = client->call("initialize", acp::to_tree(init), limit);
  auto answered = co_await std::move(call);
  if (!answered) co_return std::unexpected("pelion initialize failed: " + answered.error().display());
  auto response = acp::from_tree<acp::InitializeResponse>(*answered);
  if (!response)
    co_return std::unexpected("pelion initialize failed: " +
                              acp::AcpClientError::invalid_response(response.error()).display());
  log::info(kManagerLog, "[pelion] initialized: agent={} protocol_version={} load_session={}",
            debug_agent_info(response->agentInfo), response->protocolVersion,
            response->agentCapabilities.loadSession);
  std::lock_guard lock(client_mutex_);
  if (client_) co_return std::unexpected(std::string("pelion client already set (race)"));
  client_ = std::move(client);
  co_return std::expected<void, std::string>();
}

}  // namespace quorix_app::plugins::pelion::manager
