#pragma once
// Inside the WebSocket client: what its public side shares with the two stream kinds.
//
// The plain and the TLS connection are compiled in translation units of their own
// (websocket_plain.cpp, websocket_tls.cpp), because each instantiates the whole Beast stack;
// this header keeps Beast out of everything else. Not for use outside core/net.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/net/websocket_client.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"

namespace quorix_core::net::ws_detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// Every wait on the connection's strand runs to its end whatever the caller does; the work is
// bounded by its own time limit instead, and the state stays consistent.
inline auto shielded() {
  return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
}

inline void report_failure(std::string_view what, std::exception_ptr error) {
  if (error) runtime::report_task_failure(what, error);
}

struct Target {
  bool tls = false;
  std::string host;  // for resolving and certificate checks, without brackets
  std::string port;
  std::string host_header;  // as the URL wrote it, with the port when it had one
  std::string target;       // path and query
  bool host_is_ip = false;
};

// The frames between the reader and the caller, and the end of the stream behind them. A frame
// leaves the channel only in a receive that completes, so an abandoned wait (a time limit, a
// select that picked another branch) loses nothing; the end repeats on every later receive.
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity) {
    auto [tx, rx] = runtime::mpsc::channel<WsEvent>(std::max<std::size_t>(1, capacity));
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  // Reader side, on the connection's strand. Waits for room; false once nobody will receive
  // any more.
  boost::asio::awaitable<bool> push(WsEvent event) { co_return co_await tx_->send(std::move(event)); }

  // Queues the end behind every frame already queued.
  void finish(WsEvent end) {
    {
      std::lock_guard lock(mutex_);
      end_ = std::move(end);
    }
    tx_.reset();
  }

  // Caller side.
  void receiver_gone() { rx_->close(); }

  boost::asio::awaitable<WsEvent> pop() {
    auto item = co_await rx_->recv();
    if (item) co_return std::move(*item);
    co_return ended();
  }

  boost::asio::awaitable<std::optional<WsEvent>> pop_until(std::chrono::steady_clock::time_point deadline) {
    auto item = co_await rx_->recv_until(deadline);
    if (item) co_return std::move(*item);
    if (item.error() == runtime::RecvError::Timeout) co_return std::nullopt;
    co_return ended();
  }

  runtime::NotifierLink forward_readable(std::shared_ptr<runtime::Notifier> target) {
    return rx_->forward_readable(std::move(target));
  }

  std::optional<WsEvent> try_pop() {
    if (auto item = rx_->try_recv()) return item;
    if (rx_->is_closed()) return ended();
    return std::nullopt;
  }

 private:
  WsEvent ended() {
    std::lock_guard lock(mutex_);
    return end_.value_or(WsEvent(WsError{"connection closed"}));
  }

  std::optional<runtime::mpsc::Sender<WsEvent>> tx_;
  std::optional<runtime::mpsc::Receiver<WsEvent>> rx_;
  std::mutex mutex_;
  std::optional<WsEvent> end_;
};

using OpenResult = std::expected<std::shared_ptr<WebSocketClient::Impl>, WsConnectError>;

// Connects, upgrades and starts the reader; the connection is then driven on `strand`.
boost::asio::awaitable<OpenResult> open_plain(Strand strand, WsOptions options, Target target);
boost::asio::awaitable<OpenResult> open_tls(Strand strand, WsOptions options, boost::asio::ssl::context ctx,
                                            Target target);

}  // namespace quorix_core::net::ws_detail

namespace quorix_core::net {

// What the caller's side and the strand's side share. The stream and the state of the
// subclass are touched on the strand only; `queue` and `aborted` are safe from any thread.
struct WebSocketClient::Impl : std::enable_shared_from_this<WebSocketClient::Impl> {
  Impl(ws_detail::Strand s, WsOptions o, std::optional<boost::asio::ssl::context> ctx)
      : strand(std::move(s)), options(std::move(o)), tls(std::move(ctx)), queue(options.queue_capacity) {}
  virtual ~Impl() = default;

  virtual boost::asio::awaitable<std::expected<void, WsError>> send_on_strand(
      bool text, std::string s, std::vector<std::uint8_t> b) = 0;
  virtual boost::asio::awaitable<void> close_on_strand(std::optional<std::uint16_t> code,
                                                       std::string reason) = 0;
  virtual void drop_transport() = 0;

  std::string closed_text() const { return aborted ? "connection aborted" : "connection closed"; }

  void abort() {
    aborted = true;
    queue.receiver_gone();
    boost::asio::dispatch(strand, [self = shared_from_this()] { self->drop_transport(); });
  }

  ws_detail::Strand strand;
  WsOptions options;
  std::optional<boost::asio::ssl::context> tls;  // outlives the stream that uses it

  std::atomic<bool> aborted{false};
  ws_detail::EventQueue queue;
};

}  // namespace quorix_core::net
