#pragma once
// The running agent runtime: the entry point that was started and the protocol client of its
// child, set once when the start (spawn and "initialize") has completed.
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/acp/client.hpp"

namespace quorix_app::plugins::pelion::manager {

class PelionManager {
 public:
  explicit PelionManager(std::filesystem::path bin) : bin_(std::move(bin)) {}

  // QUORIX_PELION_BIN when it names an existing path, else the active installed "run.sh".
  static std::optional<std::filesystem::path> resolve_bin_path();

  // Spawns "<bin> acp --accept-hooks" in the runtime workspace with `env` added and sends
  // "initialize", waiting at most `initialize_limit`. Errors: "pelion already started",
  // "pelion binary not found at {}", "non-utf8 pelion bin path", "spawn pelion acp failed: {}",
  // "pelion initialize failed: {}", "pelion client already set (race)".
  boost::asio::awaitable<std::expected<void, std::string>> start(
      std::map<std::string, std::string> env, std::shared_ptr<quorix_core::acp::ReverseHandler> handler,
      std::chrono::milliseconds initialize_limit);

  const std::filesystem::path& bin() const { return bin_; }
  // The client once the start has completed.
  std::shared_ptr<quorix_core::acp::AcpClient> client() const;

 private:
  std::filesystem::path bin_;
  mutable std::mutex client_mutex_;
  std::shared_ptr<quorix_core::acp::AcpClient> client_;
};

}  // namespace quorix_app::plugins::pelion::manager
