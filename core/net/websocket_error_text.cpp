#include "core/net/websocket_error_text.hpp"

#include <array>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "core/text/bytes.hpp"

namespace quorix_core::net {

namespace {

// Tabs and visible ASCII with the blank: what a header value may show in a message.
bool printable_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

}  // namespace

std::string format_ws_error(const WsConnectError& error) {
  if (error.kind != WsConnectError::Kind::Rejected || !error.response) return error.message;
  const WsHttpResponse& response = *error.response;
  std::string out = fmt::format("HTTP {}", response.status);
  if (!response.reason.empty()) out += " " + response.reason;
  out += " during WebSocket handshake";
  static constexpr std::array<std::string_view, 3> kShown = {"server", "location", "content-type"};
  std::string items;
  for (std::string_view name : kShown) {
    auto value = response.header(name);
    if (!value || !printable_header_value(*value)) continue;
    if (!items.empty()) items += ", ";
    items += fmt::format("{}={}", name, *value);
  }
  if (!items.empty()) out += " (" + items + ")";
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (text::equals_ascii_ignore_case_bytes(host, "localhost")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

boost::asio::awaitable<std::expected<WebSocketClient, BearerConnectFailure>> connect_with_bearer(
    const std::string& url, const std::string& token, std::chrono::milliseconds connect_timeout,
    const std::optional<std::filesystem::path>& extra_ca_file) {
  using Reason = BearerConnectFailure::Reason;
  const std::string bearer = "Bearer " + token;
  if (!is_valid_header_value(bearer))
    co_return std::unexpected(BearerConnectFailure{Reason::InvalidToken, {}});
  WsOptions options;
  options.headers = {{"Authorization", bearer}};
  options.connect_timeout = connect_timeout;
  options.extra_ca_file = extra_ca_file;
  auto ws = co_await WebSocketClient::connect(url, std::move(options));
  if (ws) co_return std::move(*ws);
  const WsConnectError& err = ws.error();
  switch (err.kind) {
    case WsConnectError::Kind::InvalidUrl: {
      std::string_view cause = err.message;
      if (cause.starts_with("invalid URL: ")) cause.remove_prefix(13);
      co_return std::unexpected(BearerConnectFailure{Reason::InvalidUrl, std::string(cause)});
    }
    case WsConnectError::Kind::InvalidRequest:
      co_return std::unexpected(BearerConnectFailure{Reason::InvalidToken, {}});
    case WsConnectError::Kind::Timeout:
      co_return std::unexpected(BearerConnectFailure{Reason::Timeout, {}});
    default:
      co_return std::unexpected(BearerConnectFailure{Reason::Other, format_ws_error(err)});
  }
}

}  // namespace quorix_core::net
