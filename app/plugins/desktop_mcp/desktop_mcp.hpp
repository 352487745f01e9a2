#pragma once
// The agent runtime's way back into the desktop: a loopback HTTP server with two routes.
//   POST /mcp          JSON-RPC 2.0 (the Model Context Protocol over plain HTTP POST) offering
//                      one tool, write_to_focus, which types a text into the focused field;
//   POST /quorix-hook  the runtime's progress plugin reports each tool call there; those of
//                      nested agents become "subagent:update" events for the pages.
//
// write_to_focus types into whatever has the focus, a terminal included, and any web page can
// send a simple POST to 127.0.0.1. So the server serves only its one client, the runtime, and
// checks every request before any route runs: the Host must be its own and an Origin, when
// sent, its own (403); the per-start token must come as the query parameter "token" (401);
// POST bodies must be application/json (415) and at most 4 MiB (413). No CORS headers are
// ever sent. The runtime learns the token only from its configuration (mcp_url()) and the
// plugin's environment.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/plugins/desktop_mcp/focus_writer.hpp"
#include "app/plugins/desktop_mcp/mcp_request.hpp"
#include "app/framework/app_handle.hpp"
#include "core/net/http_server.hpp"

namespace quorix_core::runtime {
class BlockingPool;
}

namespace quorix_app::plugins::desktop_mcp {

inline constexpr std::string_view kSubagentUpdateEvent = "subagent:update";
inline constexpr std::uint64_t kBodyLimit = 4u << 20;

struct DesktopMcpOptions {
  // Where requests are served; empty means the application runtime.
  boost::asio::any_io_executor executor;
  // The desktop the tool writes to; null means the process's own.
  std::shared_ptr<FocusWriter> writer;
  // Where capture and insertion run; null means the process-wide blocking pool.
  quorix_core::runtime::BlockingPool* blocking = nullptr;
  // The agent session now running, to which nested agents' progress belongs; null, or nothing
  // returned, means none, and such progress is dropped.
  std::function<std::optional<std::string>()> active_session;
};

// Shared by every request; never changes after the start.
struct RouterState {
  AppHandle app;
  std::shared_ptr<FocusWriter> writer;
  quorix_core::runtime::BlockingPool* blocking = nullptr;
  std::function<std::optional<std::string>()> active_session;
  std::string token;                   // secret
  std::atomic<std::uint16_t> port{0};  // filled in once the listener is bound
};

class DesktopMcp {
 public:
  // Binds 127.0.0.1 at a port the system picks and serves for as long as the server lives
  // (the runtime start keeps it for the rest of the process). Errors: "bind 127.0.0.1:0: " or
  // "local_addr: " with the system's text.
  static std::expected<std::shared_ptr<DesktopMcp>, std::string> start(AppHandle app,
                                                                       DesktopMcpOptions options = {});

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/mcp?token=<token>": the only address the runtime is given.
  std::string mcp_url() const;
  // The per-start token (64 hex digits) the progress plugin appends to its reports. Secret:
  // never log it.
  const std::string& token() const { return token_; }

  // Stops serving (tests; the application never stops it).
  void stop();

 private:
  std::uint16_t port_ = 0;
  std::string token_;
  std::shared_ptr<quorix_core::net::HttpServer> server_;
};

// Answers one request, the caller checks included; never fails, every error becomes a status.
boost::asio::awaitable<void> handle_request(const RouterState& state,
                                            quorix_core::net::HttpExchange& exchange);

}  // namespace quorix_app::plugins::desktop_mcp
