#pragma once
// The loopback model proxy: the agent process sends its OpenAI-format model requests here, and
// each one goes on to the backend's language-model relay with the signed-in user's bearer token
// in place of whatever credential the agent sent. Answers come back as they arrive, so event
// streams reach the agent without delay.
//
// Because it lends the user's token to its caller, the proxy only serves its one client: it
// listens on 127.0.0.1, wants the key it made at start as "Authorization: Bearer <key>",
// accepts only its own Host, refuses browser requests (any Origin), and refuses paths with dot
// segments or encoded slashes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/net/http_client.hpp"
#include "core/net/http_server.hpp"
#include "core/runtime/runtime.hpp"

namespace quorix_app::plugins::llm_proxy {

// Source of the bearer token, asked once for every proxied request (so caching and refreshing
// are the implementation's). Called concurrently.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // The token, or why there is none (for example nobody is signed in).
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> get_token() = 0;
};

// One loop of the proxy and the client that reaches the relay from it, with the connections
// that client keeps open for reuse.
struct ProxyLane {
  boost::asio::any_io_executor executor;
  quorix_core::net::HttpClient client;
};

// Shared by every request of one proxy; never changes after the start (the port is filled in
// once the listener is bound).
struct ProxyState {
  std::string relay_base;  // without trailing slashes
  std::string session_id;  // sent as X-Session-Id
  std::vector<ProxyLane> lanes;
  std::shared_ptr<TokenProvider> token_provider;
  std::string access_key;  // secret: what the one client presents
  std::atomic<std::uint16_t> port{0};
};

struct ProxyOptions {
  // Where connections are served and the relay is reached: each caller's connection on the one
  // serving the fewest, and its requests go to the relay from that same executor. Empty: on
  // loops of the proxy's own, one thread each (as many as `loops`), so that each piece of an
  // answer goes from the relay's socket to the caller's on the thread that read it, and streams
  // at once are spread over the loops instead of queueing on one.
  std::vector<boost::asio::any_io_executor> executors;
  // Loops of its own when no executors are given; zero: up to four, never more than the cores.
  unsigned loops = 0;
  // Largest request body; larger ones are answered 413.
  std::uint64_t body_limit = 32u << 20;
  // A forwarded request has no total limit; an upstream that sends nothing at all for this
  // long is taken for dead, so that a stalled stream does not hold its connection for ever.
  std::chrono::milliseconds upstream_idle_timeout{10 * 60 * 1000};
};

class LlmProxy {
 public:
  // Binds 127.0.0.1 at a port the system picks and serves until the last copy of the
  // LlmProxy is gone (or stop()). Errors: "bind 127.0.0.1:0: " or "local_addr: " with the
  // system's text.
  static boost::asio::awaitable<std::expected<LlmProxy, std::string>> start(
      std::string relay_base, std::shared_ptr<TokenProvider> token_provider, std::string session_id,
      ProxyOptions options = {});

  std::uint16_t port = 0;
  // The key the client must send as "Authorization: Bearer <key>": 64 hex digits, random per
  // start. Hand it to the one client only; never log it.
  std::string key;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // Stops accepting and cuts open streams after `grace`.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

 private:
  // The loops of its own, when it has them, taken down by the last copy. Declared first: the
  // server's connections end before the loops that run them.
  struct OwnLoops;
  std::shared_ptr<OwnLoops> loops_;
  std::shared_ptr<quorix_core::net::HttpServer> server_;
};

// Answers one request; never fails, every error becomes a status.
boost::asio::awaitable<void> proxy_handler(const ProxyState& state, quorix_core::net::HttpExchange& exchange);

}  // namespace quorix_app::plugins::llm_proxy
