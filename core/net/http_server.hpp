#pragma once
// The loopback HTTP/1.1 server every local endpoint is built on: it listens on 127.0.0.1 only,
// at a port the system picks unless told otherwise, reads each request within size and time
// limits, and hands it to one asynchronous handler. A handler answers at once, streams a
// chunked body for as long as it likes, or takes the socket over (a WebSocket upgrade).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/net/http_types.hpp"

namespace quorix_core::net {

struct ServerRequest {
  std::string method;  // as sent, also a non-standard token
  std::string target;  // path and query as sent
  std::string path;    // the target before "?"
  std::string query;   // the target after "?", without it
  Headers headers;
  std::string body;
  unsigned version = 11;  // 10 or 11
  bool keep_alive = true;
  std::uint16_t remote_port = 0;  // tells connections apart

  // True when the client asks to switch to the WebSocket protocol.
  bool is_websocket_upgrade() const;
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // Closes the connection after this answer ("Connection: close").
  bool close = false;
};

// What a handler gets when it takes the connection over: the socket, the request that asked
// for it, and any bytes the client sent after that request which were already read.
struct UpgradedConnection {
  boost::asio::ip::tcp::socket socket;
  ServerRequest request;
  std::string buffered;
};

// One request and the means to answer it. Valid until the handler returns.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;

  virtual const ServerRequest& request() const = 0;

  // Sends a complete answer. Content-Length is set from the body.
  virtual boost::asio::awaitable<std::expected<void, std::string>> respond(ServerResponse response) = 0;

  // Sends status and headers of a chunked answer; the body follows with write_chunk and ends
  // with finish. Each write waits for the peer (within the server's write limit), so a slow
  // reader slows the writer rather than filling memory.
  virtual boost::asio::awaitable<std::expected<void, std::string>> start_chunked(int status,
                                                                                 Headers headers) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> write_chunk(std::string_view data) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> finish() = 0;

  // The same as write_chunk without waiting, for a caller that must not suspend (it runs between
  // two reads of another stream): sends what the socket takes now and keeps the rest of the
  // frame. True when the whole chunk is out; false when some of it waits, and nothing else may be
  // written before flush() has sent it (write_chunk and finish send it first themselves).
  virtual std::expected<bool, std::string> try_write_chunk(std::string_view data) = 0;
  // Sends what try_write_chunk kept, within the server's write limit.
  virtual boost::asio::awaitable<std::expected<void, std::string>> flush() = 0;

  // Hands the socket over; the server forgets the connection. Only before anything was sent.
  virtual std::optional<UpgradedConnection> take_connection() = 0;

  // True once the server is stopping; a long stream should end soon.
  virtual bool stopping() const = 0;
};

// Called once per request on the connection's own strand. If it returns without answering,
// the client gets 500 with an empty body; an exception is logged and answered the same way
// when nothing was sent yet, else the connection is closed.
using HttpHandler = std::function<boost::asio::awaitable<void>(HttpExchange&)>;

// Whether a request's Host names this loopback server: "127.0.0.1:P" or "localhost:P" for its
// own port, nothing else. A page of another site that a rebinding DNS answer points at us
// still sends its own name, so this keeps browsers' foreign pages out.
bool loopback_host_allowed(std::string_view host, std::uint16_t port);

struct HttpServerOptions {
  std::uint16_t port = 0;                // 0: the system picks a free port
  std::size_t header_limit = 16 * 1024;  // answered 431 when exceeded
  // Largest request body; larger ones are answered 413. std::nullopt accepts any size.
  std::optional<std::uint64_t> body_limit = 1 << 20;
  // How long a new connection may take to deliver its first request, head and body. Every
  // local user can connect; one that sends nothing must not hold a descriptor for long.
  std::chrono::milliseconds first_request_timeout{10'000};
  // How long a connection that was served may wait for the head of its next request, and how
  // long the body of a later request may take.
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds read_timeout{30'000};
  // How long one write may wait for a client that does not read.
  std::chrono::milliseconds write_timeout{30'000};
  // Connections open at once (those handed over to a handler no longer count). A new one
  // beyond it closes the connection that has waited longest for a request head, one never
  // served first; when every connection is busy with a request the new one is closed instead.
  std::size_t max_connections = 256;
  // Where connections run, each on a strand of the executor that serves the fewest connections
  // when it arrives; empty: the server's own executor. A connection stays on its executor for
  // its whole life, so a handler that keeps its other sockets on the same loop never hands a
  // piece of data to another thread.
  std::vector<boost::asio::any_io_executor> connection_executors;
  std::string log_target = "quorix_core::net::http_server";
};

struct ListenError {
  enum class Step { bind, local_addr };
  Step step = Step::bind;
  std::string message;  // the system's error text
};

class HttpServer {
 public:
  // Binds 127.0.0.1 and starts accepting on `executor`.
  static std::expected<std::shared_ptr<HttpServer>, ListenError> start(boost::asio::any_io_executor executor,
                                                                       HttpHandler handler,
                                                                       HttpServerOptions options = {});

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Stops accepting, closes idle connections, lets requests in flight finish for `grace`,
  // then cuts those still running (their handlers see cancellation). Completes once every
  // connection is gone. Idempotent.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds grace);
  // The same from a thread that does not run the server's executor.
  void stop_blocking(std::chrono::milliseconds grace);
  // The same, giving up `limit` after the cut when connections or the accept loop have still not
  // ended (every thread of their executor is busy, or stopped): false then, and the server's
  // leftovers end whenever their executor runs them again.
  bool stop_blocking(std::chrono::milliseconds grace, std::chrono::milliseconds limit);

  // Connections currently open.
  std::size_t connection_count() const;

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quorix_core::net
