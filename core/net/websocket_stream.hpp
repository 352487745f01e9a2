#pragma once
// The connection over one kind of stream (plain TCP or TLS), on Beast. Included by exactly one
// translation unit per stream kind, which instantiates it once: the two instantiations are the
// heaviest code of the project to compile, and apart they build in parallel.
#include <cctype>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "core/net/close_on_exec.hpp"
#include "core/net/websocket_connection.hpp"

namespace quorix_core::net::ws_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

inline std::string describe(const error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset)
    return "connection closed without a close frame";
  if (ec == beast::error::timeout) return "connection timed out";
  return ec.message();
}

inline WsClosed closed_from(const websocket::close_reason& reason) {
  WsClosed closed;
  if (reason.code != websocket::close_code::none) closed.code = static_cast<std::uint16_t>(reason.code);
  closed.reason = std::string(reason.reason.c_str());
  return closed;
}

inline std::string standard_reason(unsigned status) {
  const auto phrase = http::obsolete_reason(static_cast<http::status>(status));
  if (phrase.empty() || phrase.front() == '<') return {};  // "<unknown-status>"
  return std::string(phrase);
}

inline WsHttpResponse to_response(const websocket::response_type& res) {
  WsHttpResponse out;
  out.status = res.result_int();
  out.reason = standard_reason(out.status);
  out.sent_reason = std::string(res.reason());
  for (const auto& field : res)
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = res.body();
  return out;
}

inline std::string rejection_message(const WsHttpResponse& res) {
  std::string text = fmt::format("HTTP {}", res.status);
  if (!res.reason.empty()) text += " " + res.reason;
  std::string_view body = res.body;
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.remove_suffix(1);
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.remove_prefix(1);
  constexpr std::size_t kMaxBody = 1000;
  if (!body.empty()) {
    text += ": ";
    text += body.substr(0, kMaxBody);
    if (body.size() > kMaxBody) text += "…";
  }
  return text;
}

template <typename Next>
class Connection final : public WebSocketClient::Impl {
 public:
  static constexpr bool kTls = !std::is_same_v<Next, beast::tcp_stream>;

  Connection(Strand s, WsOptions o, std::optional<ssl::context> ctx)
      : Impl(std::move(s), std::move(o), std::move(ctx)),
        resolver_(strand),
        connect_timer_(strand),
        close_wake_(strand, asio::steady_timer::time_point::max()) {
    if constexpr (kTls) {
      ws_.emplace(strand, *tls);
    } else {
      ws_.emplace(strand);
    }
  }

  std::shared_ptr<Connection> self() { return std::static_pointer_cast<Connection>(shared_from_this()); }

  awaitable<std::expected<void, WsConnectError>> open(Target t) {
    auto keep = self();
    connect_timer_.expires_after(options.connect_timeout);
    asio::co_spawn(strand, watchdog(keep),
                   [](std::exception_ptr e) { report_failure("websocket connect watchdog", e); });
    auto result = co_await open_steps(t);
    connect_finished_ = true;
    connect_timer_.cancel();
    if (!result && timed_out_) {
      drop_transport();
      co_return std::unexpected(WsConnectError{WsConnectError::Kind::Timeout, "connect timed out", {}});
    }
    if (!result) {
      drop_transport();
      co_return result;
    }
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options.close_timeout;  // governs the closing handshake from now on
    timeouts.idle_timeout =
        options.keepalive
            ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(*options.keepalive * 2)
            : websocket::stream_base::none();
    timeouts.keep_alive_pings = options.keepalive.has_value();
    ws_->set_option(timeouts);
    ws_->read_message_max(options.max_message_bytes);
    ws_->auto_fragment(false);
    asio::co_spawn(strand, read_loop(keep),
                   [](std::exception_ptr e) { report_failure("websocket reader", e); });
    co_return result;
  }

  awaitable<std::expected<void, WsError>> send_on_strand(bool text, std::string s,
                                                         std::vector<std::uint8_t> b) override {
    auto keep = self();
    co_await lock_writes();
    auto result = co_await write_frame(text, text ? asio::buffer(s) : asio::buffer(b));
    unlock_writes();
    co_return result;
  }

  awaitable<void> close_on_strand(std::optional<std::uint16_t> code, std::string reason) override {
    auto keep = self();
    if (close_started_) co_return;
    close_started_ = true;
    co_await lock_writes();
    WsEvent result = WsError{"connection closed"};
    if (!finished_ && ws_->is_open()) {
      websocket::close_reason cr;
      if (code) cr = websocket::close_reason(static_cast<websocket::close_code>(*code), reason);
      error_code ec;
      co_await ws_->async_close(cr, asio::redirect_error(asio::use_awaitable, ec));
      if (ec)
        result = WsError{describe(ec)};
      else
        result = closed_from(ws_->reason());
    }
    close_result_ = std::move(result);
    close_wake_.cancel();
    drop_transport();
    unlock_writes();
  }

  void drop_transport() override {
    error_code ec;
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    }
    resolver_.cancel();
  }

 private:
  awaitable<void> watchdog(std::shared_ptr<Connection> /*keep alive*/) {
    error_code ec;
    co_await connect_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || connect_finished_) co_return;
    timed_out_ = true;
    drop_transport();
  }

  awaitable<std::expected<void, WsConnectError>> open_steps(const Target& t) {
    using Kind = WsConnectError::Kind;
    auto fail = [](Kind kind, std::string message) {
      return std::unexpected(WsConnectError{kind, std::move(message), {}});
    };
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);

    auto endpoints = co_await resolver_.async_resolve(t.host, t.port, token);
    if (ec) co_return fail(Kind::Resolve, fmt::format("cannot resolve {}: {}", t.host, ec.message()));
    if (timed_out_) co_return fail(Kind::Timeout, "");

    // Each try on a socket of our own, which no program started meanwhile inherits
    // (close_on_exec.hpp); Asio's range connect would open its own.
    ec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      auto& socket = beast::get_lowest_layer(*ws_).socket();
      error_code closed;
      socket.close(closed);
      open_close_on_exec(socket, entry.endpoint().protocol(), ec);
      if (!ec) co_await beast::get_lowest_layer(*ws_).async_connect(entry.endpoint(), token);
      if (!ec || timed_out_) break;
    }
    if (ec)
      co_return fail(Kind::Connect, fmt::format("cannot connect to {}: {}", t.host_header, ec.message()));

    if constexpr (kTls) {
      auto& tls_stream = ws_->next_layer();
      if (!t.host_is_ip && !SSL_set_tlsext_host_name(tls_stream.native_handle(), t.host.c_str()))
        co_return fail(Kind::Tls, "cannot set the TLS server name");
      tls_stream.set_verify_mode(ssl::verify_peer);
      tls_stream.set_verify_callback(ssl::host_name_verification(t.host));
      co_await tls_stream.async_handshake(ssl::stream_base::client, token);
      if (ec)
        co_return fail(Kind::Tls, fmt::format("TLS handshake with {} failed: {}", t.host, ec.message()));
    }

    ws_->set_option(
        websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
          for (const auto& [name, value] : headers) req.set(name, value);
        }));
    websocket::response_type res;
    co_await ws_->async_handshake(res, t.host_header, t.target, token);
    if (ec == websocket::error::upgrade_declined) {
      auto response = to_response(res);
      auto message = rejection_message(response);
      co_return std::unexpected(WsConnectError{Kind::Rejected, std::move(message), std::move(response)});
    }
    if (ec) co_return fail(Kind::Handshake, "WebSocket handshake failed: " + describe(ec));
    co_return std::expected<void, WsConnectError>{};
  }

  awaitable<void> read_loop(std::shared_ptr<Connection> /*keep alive*/) {
    error_code ec;
    for (;;) {
      beast::flat_buffer buffer;
      co_await ws_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      WsEvent event;
      if (ws_->got_text()) {
        event = WsText{beast::buffers_to_string(buffer.data())};
      } else {
        const auto* p = static_cast<const std::uint8_t*>(buffer.data().data());
        event = WsBinary{std::vector<std::uint8_t>(p, p + buffer.size())};
      }
      if (!co_await queue.push(std::move(event))) {
        // Nobody will ever read: the client object is gone.
        drop_transport();
        ec = asio::error::operation_aborted;
        break;
      }
    }
    WsEvent end_event;
    if (ec == websocket::error::closed) {
      end_event = closed_from(ws_->reason());
    } else if (close_started_ && ec == asio::error::operation_aborted) {
      // Our close() took over the stream; its outcome is the end of the stream.
      while (!close_result_) {
        error_code wait_ec;
        co_await close_wake_.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
      }
      end_event = *close_result_;
    } else if (aborted) {
      end_event = WsError{closed_text()};
    } else {
      end_event = WsError{describe(ec)};
    }
    finished_ = true;
    drop_transport();
    queue.finish(std::move(end_event));
  }

  awaitable<std::expected<void, WsError>> write_frame(bool text, asio::const_buffer data) {
    if (close_started_ || finished_ || !ws_->is_open())
      co_return std::unexpected(WsError{"connection is closed"});
    using namespace asio::experimental::awaitable_operators;
    ws_->text(text);
    asio::steady_timer limit(strand, options.send_timeout);
    auto outcome = co_await (ws_->async_write(data, asio::as_tuple(asio::use_awaitable)) ||
                             limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
      // A half-written frame leaves the stream unusable.
      drop_transport();
      co_return std::unexpected(WsError{"send timed out"});
    }
    auto [ec, written] = std::get<0>(outcome);
    (void)written;
    if (ec) co_return std::unexpected(WsError{describe(ec)});
    co_return std::expected<void, WsError>{};
  }

  // An asynchronous mutex over the write side, handed from one waiter to the next in order.
  awaitable<void> lock_writes() {
    if (!writing_) {
      writing_ = true;
      co_return;
    }
    auto turn = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
    write_waiters_.push_back(turn);
    error_code ec;
    co_await turn->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  void unlock_writes() {
    if (write_waiters_.empty()) {
      writing_ = false;
      return;
    }
    write_waiters_.front()->cancel();
    write_waiters_.pop_front();
  }

  // No compression is ever offered, so the stream is built without permessage-deflate.
  std::optional<websocket::stream<Next, false>> ws_;
  tcp::resolver resolver_;
  asio::steady_timer connect_timer_;
  asio::steady_timer close_wake_;
  bool connect_finished_ = false;
  bool timed_out_ = false;
  bool finished_ = false;
  bool close_started_ = false;
  std::optional<WsEvent> close_result_;
  bool writing_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> write_waiters_;
};

template <typename Next>
awaitable<OpenResult> open_connection(Strand strand, WsOptions options, std::optional<ssl::context> ctx,
                                      Target target) {
  auto conn = std::make_shared<Connection<Next>>(strand, std::move(options), std::move(ctx));
  auto opened = co_await asio::co_spawn(strand, conn->open(std::move(target)), shielded());
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::shared_ptr<WebSocketClient::Impl>(std::move(conn));
}

}  // namespace quorix_core::net::ws_detail
