#pragma once
// A window's page as a test drives it: the IPC WebSocket of the loopback bridge, read and
// written from the test thread. Every operation has a time limit (30 s unless given) and throws
// when it runs out, so that a missing answer fails the test instead of hanging it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorix_test {

class BridgePage {
 public:
  static constexpr std::chrono::milliseconds kLimit{30000};

  struct Options {
    std::string host;        // the Host header; empty: 127.0.0.1:<port>
    std::string origin;      // an Origin header when not empty
    int receive_buffer = 0;  // SO_RCVBUF before connecting, when not 0 (a page that reads slowly)
  };

  // Connects as window `label`; throws when the upgrade is refused.
  BridgePage(std::uint16_t port, const std::string& token, const std::string& label);
  // Connects to `target` ("/ipc?label=..&token=.."); a refused upgrade throws a
  // boost::system::system_error with websocket::error::upgrade_declined.
  BridgePage(std::uint16_t port, const std::string& target, const Options& options);
  ~BridgePage();

  void send(const nlohmann::json& message);
  void send_text(std::string_view text);
  void send_binary(std::string_view frame);

  struct Frame {
    bool text = true;
    std::string data;
  };
  Frame next_frame(std::chrono::milliseconds limit = kLimit);
  // The next frame, which must be text, as JSON.
  nlohmann::json next_text();
  // Skips events until the text answer to `id` arrives.
  nlohmann::json answer(std::int64_t id);

  // Sends an invoke and returns its answer, skipping events that arrive before it.
  nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args);
  // The next event named `event`, skipping other frames; none when the socket closes.
  std::optional<nlohmann::json> next_event(const std::string& event);
  // True when the bridge ends the socket within `limit`; frames still arriving are dropped.
  bool closed_by_peer(std::chrono::milliseconds limit = kLimit);

 private:
  nlohmann::json read_text();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::int64_t next_id_ = 1;
};

// The bridge.json of a running application: port and token.
struct BridgeDiscovery {
  std::uint16_t port = 0;
  std::string token;
  long pid = 0;
};
std::optional<BridgeDiscovery> read_bridge_discovery(const std::filesystem::path& data_dir);

class ChildProcess;
// Waits until `app`'s own bridge is up: bridge.json names its pid (an instance killed before
// leaves its file behind). None when `app` ends first or `limit` passes.
std::optional<BridgeDiscovery> wait_for_bridge(const std::filesystem::path& data_dir, ChildProcess& app,
                                               std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace quorix_test
