#pragma once
// How the cloud speech clients word a failed WebSocket opening.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/net/websocket_client.hpp"

namespace quorix_core::net {

// A refused upgrade: "HTTP 401 Unauthorized during WebSocket handshake", followed by
// " (server=…, location=…, content-type=…)" naming those of the three headers the answer
// carries with a printable value, in that order. Any other failure: its own message.
std::string format_ws_error(const WsConnectError& error);

// Whether `host` (as a URL gives it; brackets allowed around IPv6) names this machine:
// "localhost", 127.0.0.0/8 or ::1. A secret may travel unencrypted only to such a host.
bool is_loopback_host(std::string_view host);

// Why a connection opened with a bearer token failed, sorted the way the speech clients word it.
struct BearerConnectFailure {
  enum class Reason { InvalidUrl, InvalidToken, Timeout, Other };
  Reason reason = Reason::Other;
  // InvalidUrl: the URL parser's cause, without the "invalid URL: " prefix; Other: format_ws_error.
  std::string detail;
};

// Opens `url` with "Authorization: Bearer <token>" within `connect_timeout`; a token that
// cannot travel in a header fails as InvalidToken before any connection.
boost::asio::awaitable<std::expected<WebSocketClient, BearerConnectFailure>> connect_with_bearer(
    const std::string& url, const std::string& token, std::chrono::milliseconds connect_timeout,
    const std::optional<std::filesystem::path>& extra_ca_file);

}  // namespace quorix_core::net
