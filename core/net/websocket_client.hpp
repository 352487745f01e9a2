#pragma once
// WebSocket client (ws:// and wss://) for the runtime's coroutines.
//
// One reader task per connection reads frames into a queue as they arrive; callers take them
// from the queue with next() / next_for(). A wait that is abandoned (a time limit, a select
// that picked something else) therefore never loses a frame: it stays queued for the next
// call. The end of the stream (the peer's close frame or a transport failure) comes as the
// last item, after every frame received before it, and is repeated by every later call.
// A receive takes a frame only if its coroutine has not been cancelled. When next() races
// other operations with awaitable operators (a || b), run the selecting coroutine on a strand
// (asio::make_strand): that makes the check exact, and Asio's cancellation signals are not
// safe across threads anyway (a select on a bare multi-threaded executor can race them).
//
// connect(), sends and close() run to their end even when the awaiting coroutine is
// cancelled; their own time limits (connect_timeout, send_timeout, close_timeout) bound them.
//
// Sends are serialised, so several tasks may send at once; frames leave in the order the
// sends started. Pings from the peer are answered without the caller seeing them.
// TLS verifies the server against the system's authorities (plus an optional extra file) and
// checks that its certificate names the host of the URL.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/notifier.hpp"

namespace quorix_core::net {

using WsHeaders = std::vector<std::pair<std::string, std::string>>;

struct WsOptions {
  // Extra request headers of the opening handshake, e.g. {"Authorization", "Bearer ..."}.
  WsHeaders headers;
  // Limit on name resolution, TCP connect, TLS and the upgrade together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // How long close() waits for the peer's close frame before dropping the connection.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
  // Limit on writing one frame; a write that stalls longer drops the connection.
  std::chrono::milliseconds send_timeout{std::chrono::seconds(30)};
  // When set, the connection is pinged after this long without incoming data and dropped
  // when the silence lasts twice as long.
  std::optional<std::chrono::milliseconds> keepalive;
  // Authorities trusted in addition to the system's (PEM file), for wss.
  std::optional<std::filesystem::path> extra_ca_file;
  // Frames waiting in the queue before the reader stops reading (pushing back on the peer).
  std::size_t queue_capacity = 256;
  // Largest message accepted; a bigger one fails the connection.
  std::size_t max_message_bytes = 16 * 1024 * 1024;
};

// The HTTP answer of a server that refused the upgrade.
struct WsHttpResponse {
  unsigned status = 0;
  std::string reason;       // the standard phrase of the status ("Unauthorized"); empty if none
  std::string sent_reason;  // the phrase the server actually sent
  WsHeaders headers;
  std::string body;
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct WsConnectError {
  enum class Kind {
    InvalidUrl,      // not a ws/wss URL with a host
    InvalidRequest,  // a handshake header that cannot be sent
    Timeout,         // connect_timeout passed
    Resolve,         // name resolution failed
    Connect,         // no TCP connection
    Tls,             // TLS failed (certificate refused, host name mismatch, CA file unreadable)
    Rejected,        // the server answered the upgrade with another HTTP status: see `response`
    Handshake,       // any other failure of the upgrade
  };
  Kind kind;
  // A display text: "HTTP 401 Unauthorized: <body>" for a rejection, else the cause.
  std::string message;
  std::optional<WsHttpResponse> response;  // set for Rejected
};

struct WsText {
  std::string text;
  bool operator==(const WsText&) const = default;
};
struct WsBinary {
  std::vector<std::uint8_t> bytes;
  bool operator==(const WsBinary&) const = default;
};
// The peer's close frame (also when it answers our own close).
struct WsClosed {
  std::optional<std::uint16_t> code;  // absent when the close frame carried no status code
  std::string reason;
  bool operator==(const WsClosed&) const = default;
};
// The stream ended without a close handshake, or a send failed.
struct WsError {
  std::string message;
  bool operator==(const WsError&) const = default;
};

using WsEvent = std::variant<WsText, WsBinary, WsClosed, WsError>;

// True for WsClosed and WsError, the last item of a stream.
bool is_end(const WsEvent& event);

// Whether `value` can be sent as an HTTP header value (no control characters but tab).
bool is_valid_header_value(std::string_view value);

class WebSocketClient {
 public:
  // Opens a connection to `url` on the calling coroutine's executor.
  static boost::asio::awaitable<std::expected<WebSocketClient, WsConnectError>> connect(
      std::string url, WsOptions options = {});

  WebSocketClient(WebSocketClient&&) noexcept;
  WebSocketClient& operator=(WebSocketClient&&) noexcept;
  // Drops the connection without a close frame (call close() first for a clean end).
  ~WebSocketClient();

  boost::asio::awaitable<std::expected<void, WsError>> send_text(std::string text);
  boost::asio::awaitable<std::expected<void, WsError>> send_binary(std::vector<std::uint8_t> bytes);
  boost::asio::awaitable<std::expected<void, WsError>> send_binary(std::span<const std::uint8_t> bytes);

  // The next frame, or the end of the stream. One caller at a time.
  boost::asio::awaitable<WsEvent> next();
  // As next(), or nullopt when `limit` passes first (nothing is lost then).
  boost::asio::awaitable<std::optional<WsEvent>> next_for(std::chrono::steady_clock::duration limit);
  // A frame already queued, without waiting.
  std::optional<WsEvent> try_next();
  // Notifies `target` whenever a frame or the end of the stream is queued, until the link is
  // dropped: a task serving several inputs waits on its own notifier and takes frames with
  // try_next(), so no receive of this client is ever abandoned.
  [[nodiscard]] runtime::NotifierLink forward_readable(std::shared_ptr<runtime::Notifier> target);

  // Sends a close frame (with `code` and `reason`, or empty without a code) and waits up to
  // close_timeout for the peer's; the connection is finished afterwards either way. Frames
  // that arrived before the peer's close frame stay receivable. Never fails; a second call
  // does nothing.
  boost::asio::awaitable<void> close(std::optional<std::uint16_t> code = std::nullopt,
                                     std::string reason = {});

  // Drops the connection at once, without a close frame.
  void abort();

  struct Impl;

 private:
  explicit WebSocketClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorix_core::net
