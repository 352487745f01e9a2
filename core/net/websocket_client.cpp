#include "core/net/websocket_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "core/net/websocket_connection.hpp"
#include "core/text/bytes.hpp"

namespace quorix_core::net {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::awaitable;
using boost::system::error_code;
using ws_detail::shielded;
using ws_detail::Strand;
using ws_detail::Target;

namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

std::expected<Target, WsConnectError> parse_target(std::string_view url) {
  auto invalid = [](std::string message) {
    return std::unexpected(WsConnectError{WsConnectError::Kind::InvalidUrl, std::move(message), {}});
  };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return invalid("invalid URL: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  Target t;
  if (text::equals_ascii_ignore_case_bytes(u.scheme(), "wss")) {
    t.tls = true;
  } else if (!text::equals_ascii_ignore_case_bytes(u.scheme(), "ws")) {
    return invalid(fmt::format("unsupported URL scheme \"{}\"", std::string_view(u.scheme())));
  }
  t.host = u.host_address();
  if (t.host.empty()) return invalid("URL has no host");
  t.host_is_ip =
      u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::ipv6;
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.target = std::string(u.encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  return t;
}

std::expected<ssl::context, WsConnectError> make_tls_context(const WsOptions& options) {
  auto fail = [](std::string message) {
    return std::unexpected(WsConnectError{WsConnectError::Kind::Tls, std::move(message), {}});
  };
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  ctx.set_default_verify_paths(ec);
  if (ec) return fail("cannot load the system certificate authorities: " + ec.message());
  if (options.extra_ca_file) {
    ctx.load_verify_file(options.extra_ca_file->string(), ec);
    if (ec)
      return fail(fmt::format("cannot load certificate authorities from {}: {}",
                              options.extra_ca_file->string(), ec.message()));
  }
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

}  // namespace

std::optional<std::string> WsHttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::equals_ascii_ignore_case_bytes(k, name)) return v;
  return std::nullopt;
}

bool is_end(const WsEvent& event) {
  return std::holds_alternative<WsClosed>(event) || std::holds_alternative<WsError>(event);
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

awaitable<std::expected<WebSocketClient, WsConnectError>> WebSocketClient::connect(std::string url,
                                                                                   WsOptions options) {
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  for (const auto& [name, value] : options.headers) {
    if (!is_valid_header_name(name) || !is_valid_header_value(value))
      co_return std::unexpected(WsConnectError{
          WsConnectError::Kind::InvalidRequest, fmt::format("invalid header \"{}\"", name), {}});
  }
  std::optional<ssl::context> ctx;
  if (target->tls) {
    auto made = make_tls_context(options);
    if (!made) co_return std::unexpected(std::move(made.error()));
    ctx.emplace(std::move(*made));
  }
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  // Two statements rather than one conditional expression: g++ 12 mishandles co_await inside
  // the branches of ?:.
  ws_detail::OpenResult opened;
  if (target->tls) {
    opened = co_await ws_detail::open_tls(strand, std::move(options), std::move(*ctx), std::move(*target));
  } else {
    opened = co_await ws_detail::open_plain(strand, std::move(options), std::move(*target));
  }
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return WebSocketClient(std::move(*opened));
}

WebSocketClient::WebSocketClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketClient::WebSocketClient(WebSocketClient&&) noexcept = default;

WebSocketClient& WebSocketClient::operator=(WebSocketClient&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->abort();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

WebSocketClient::~WebSocketClient() {
  if (impl_) impl_->abort();
}

awaitable<std::expected<void, WsError>> WebSocketClient::send_text(std::string text) {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand, impl->send_on_strand(true, std::move(text), {}),
                                    shielded());
}

awaitable<std::expected<void, WsError>> WebSocketClient::send_binary(std::vector<std::uint8_t> bytes) {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand, impl->send_on_strand(false, {}, std::move(bytes)),
                                    shielded());
}

awaitable<std::expected<void, WsError>> WebSocketClient::send_binary(std::span<const std::uint8_t> bytes) {
  return send_binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

awaitable<WsEvent> WebSocketClient::next() { return impl_->queue.pop(); }

awaitable<std::optional<WsEvent>> WebSocketClient::next_for(std::chrono::steady_clock::duration limit) {
  return impl_->queue.pop_until(std::chrono::steady_clock::now() + limit);
}

std::optional<WsEvent> WebSocketClient::try_next() { return impl_->queue.try_pop(); }

runtime::NotifierLink WebSocketClient::forward_readable(std::shared_ptr<runtime::Notifier> target) {
  return impl_->queue.forward_readable(std::move(target));
}

awaitable<void> WebSocketClient::close(std::optional<std::uint16_t> code, std::string reason) {
  auto impl = impl_;
  co_await asio::co_spawn(impl->strand, impl->close_on_strand(code, std::move(reason)), shielded());
}

void WebSocketClient::abort() {
  if (impl_) impl_->abort();
}

}  // namespace quorix_core::net
