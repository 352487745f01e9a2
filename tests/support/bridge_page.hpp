#pragma once
// A window's page as a test drives it: the IPC WebSocket of the loopback bridge, read and
// written synchronously from the test thread. Every read gives up after 30 s so that a
// missing answer fails the test instead of hanging it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorix_test {

class BridgePage {
 public:
  // Connects as window `label`; throws when the upgrade is refused.
  BridgePage(std::uint16_t port, const std::string& token, const std::string& label);
  ~BridgePage();

  // Sends an invoke and returns its answer, skipping events that arrive before it.
  nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args);
  // The next event named `event`, skipping other frames; none when the socket closes.
  std::optional<nlohmann::json> next_event(const std::string& event);

 private:
  nlohmann::json read_text();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int next_id_ = 1;
};

// The bridge.json of a running application: port and token.
struct BridgeDiscovery {
  std::uint16_t port = 0;
  std::string token;
  long pid = 0;
};
std::optional<BridgeDiscovery> read_bridge_discovery(const std::filesystem::path& data_dir);

}  // namespace quorix_test
