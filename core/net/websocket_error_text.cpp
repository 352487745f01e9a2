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

}  // namespace quorix_core::net
