#pragma once
// How the cloud speech clients word a failed WebSocket opening.
#include <string>
#include <string_view>

#include "core/net/websocket_client.hpp"

namespace quorix_core::net {

// A refused upgrade: "HTTP 401 Unauthorized during WebSocket handshake", followed by
// " (server=…, location=…, content-type=…)" naming those of the three headers the answer
// carries with a printable value, in that order. Any other failure: its own message.
std::string format_ws_error(const WsConnectError& error);

// Whether `host` (as a URL gives it; brackets allowed around IPv6) names this machine:
// "localhost", 127.0.0.0/8 or ::1. A secret may travel unencrypted only to such a host.
bool is_loopback_host(std::string_view host);

}  // namespace quorix_core::net
