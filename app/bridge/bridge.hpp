#pragma once
// The loopback bridge: the pages of every window and their IPC socket, served on 127.0.0.1.
//
//   GET /?label=<window>&token=<T>     the window's page (every other path: the embedded files)
//   GET /?label=<window>&code=<C>      a one-time code: redirected to the page with the token
//   GET /ipc?label=<window>&token=<T>  WebSocket; text frames carry JSON:
//     page -> back-end  {"id": n, "cmd": "<name>", "args": {...}}   invoke
//                       {"emit": "<area:name>", "payload": ...}      event to every window
//     back-end -> page  {"id": n, "ok": <result>} | {"id": n, "err": "<message>"}
//                       {"event": "<area:name>", "payload": ...}
//   Binary frames carry raw bodies: 4-byte big-endian length, a JSON header
//   ({"id", "cmd", "headers"} for an invoke, {"id"} for an answer), then the bytes.
//
// Every IPC upgrade needs the token (compared in constant time), a known window label, a Host of
// 127.0.0.1:P or localhost:P and, when the browser sends one, the bridge's own Origin.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorix_core::runtime {
class Runtime;
}

namespace quorix_app {
class WindowHost;
}

namespace quorix_app::ipc {
class CallHandler;
}

namespace quorix_app::bridge {

struct BridgeOptions {
  // Where bridge.json is written (and removed at stop); empty: no discovery file.
  std::filesystem::path data_dir;
  std::uint16_t port = 0;  // 0: the system picks
  // A page's JSON messages are small; only raw bodies (a meeting's audio) are large.
  std::size_t max_text_message = std::size_t{4} << 20;
  std::size_t max_binary_message = std::size_t{512} << 20;
  // What may wait for one page to read before it counts as gone and is closed.
  std::size_t max_queued_messages = 4096;
  std::size_t max_queued_bytes = std::size_t{64} << 20;
  // How long stop() waits for the server's tasks before it lets them go.
  std::chrono::milliseconds stop_limit{2000};
  // Granted host operations served by the application rather than the window host (the
  // updater's); null: only the window operations.
  ipc::CallHandler* host_operations = nullptr;
};

class Bridge {
 public:
  static std::expected<std::shared_ptr<Bridge>, std::string> start(quorix_core::runtime::Runtime& runtime,
                                                                   ipc::CallHandler& dispatcher,
                                                                   WindowHost& windows,
                                                                   BridgeOptions options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:P/?label=<label>&token=<T>"
  std::string page_url(std::string_view label) const;
  // "http://127.0.0.1:P/?label=<label>&code=<C>": opens the same page through a one-time code,
  // for handing to another program (its arguments are visible to every user).
  std::string login_url(std::string_view label);

  // Sends an event to every connected window, or to the windows with `label`.
  void emit(std::string_view event, const nlohmann::ordered_json& payload);
  void emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload);

  std::size_t connection_count() const;

  // Stops serving, closes every page's socket and removes bridge.json, within the stop limit
  // even when the runtime's threads are all busy. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit Bridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorix_app::bridge
