#include "core/account/oauth_listener.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/account/oauth_callback.hpp"
#include "core/net/http_server.hpp"

namespace quorix_core::account {

namespace asio = boost::asio;

struct OAuthCallbackListener::State : std::enable_shared_from_this<State> {
  asio::any_io_executor executor;
  OnCallback on_callback;
  std::uint64_t id = 0;
  bool chinese_page = false;
  std::shared_ptr<net::HttpServer> server;
  std::atomic<std::uint16_t> port{0};
  std::unique_ptr<asio::steady_timer> timer;

  mutable std::mutex mutex;
  mutable std::condition_variable stopped_cv;
  bool stopping = false;
  bool stopped = false;

  // Stops the server off the handler's own call chain, so the answer in flight is finished.
  void shut_down() {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
    }
    PendingSignIns::instance().end(id);
    auto self = shared_from_this();
    asio::post(executor, [self] {
      if (self->timer) self->timer->cancel();
      auto stop_task = [self]() -> asio::awaitable<void> {
        if (self->server) co_await self->server->stop(std::chrono::milliseconds(1000));
        std::lock_guard lock(self->mutex);
        self->stopped = true;
        self->stopped_cv.notify_all();
      };
      asio::co_spawn(self->executor, stop_task, asio::detached);
    });
  }

  asio::awaitable<void> handle(net::HttpExchange& exchange) {
    const auto& request = exchange.request();
    net::ServerResponse response;
    response.close = true;
    // A page of another site (DNS rebinding) must not finish or end the sign-in.
    auto host = request.headers.get("Host");
    if (!host || !net::loopback_host_allowed(*host, port.load())) {
      response.status = 403;
      response.headers.set("Content-Type", "text/plain; charset=utf-8");
      response.body = "forbidden host";
      co_await exchange.respond(std::move(response));
      co_return;
    }
    const bool is_callback = request.path == "/callback" && request.target.find('?') != std::string::npos;
    if (!is_callback) {
      response.status = 404;
      co_await exchange.respond(std::move(response));
      co_return;
    }
    bool accepted = false;
    {
      std::lock_guard lock(mutex);
      accepted = !stopping && PendingSignIns::instance().take(id);
    }
    if (!accepted) {
      response.status = 403;
      response.headers.set("Content-Type", "text/plain; charset=utf-8");
      response.body = "No sign-in is pending.";
      co_await exchange.respond(std::move(response));
      shut_down();
      co_return;
    }
    if (on_callback) on_callback(request.query);
    response.status = 200;
    response.headers.set("Content-Type", "text/html; charset=utf-8");
    response.body = std::string(oauth_success_page(chinese_page));
    co_await exchange.respond(std::move(response));
    std::fprintf(stderr, "[oauth-callback] callback received and processed\n");
    shut_down();
  }
};

std::expected<std::shared_ptr<OAuthCallbackListener>, std::string> OAuthCallbackListener::start(
    asio::any_io_executor executor, OnCallback on_callback, OAuthListenerOptions options) {
  auto state = std::make_shared<State>();
  state->executor = executor;
  state->on_callback = std::move(on_callback);
  state->chinese_page = options.chinese_page;

  net::HttpServerOptions server_options;
  server_options.header_limit = 8192;
  server_options.body_limit = 0;
  server_options.first_request_timeout = options.read_timeout;
  server_options.idle_timeout = options.read_timeout;
  server_options.read_timeout = options.read_timeout;
  server_options.write_timeout = options.read_timeout;
  server_options.log_target = "oauth-callback";
  std::weak_ptr<State> weak = state;
  net::HttpHandler handler = [weak](net::HttpExchange& exchange) -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->handle(exchange);
  };
  auto server = net::HttpServer::start(executor, std::move(handler), server_options);
  if (!server) return std::unexpected(server.error().message);
  state->server = std::move(*server);
  state->port = state->server->port();
  state->id = PendingSignIns::instance().begin(options.lifetime);
  std::fprintf(stderr, "[oauth-callback] listening on 127.0.0.1:%u\n",
               static_cast<unsigned>(state->server->port()));

  state->timer = std::make_unique<asio::steady_timer>(executor, options.lifetime);
  // The timer keeps the listener alive until it stops, whether or not the caller keeps it.
  state->timer->async_wait([self = state](const boost::system::error_code& ec) {
    if (!ec) self->shut_down();
  });
  return std::shared_ptr<OAuthCallbackListener>(new OAuthCallbackListener(std::move(state)));
}

OAuthCallbackListener::OAuthCallbackListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

OAuthCallbackListener::~OAuthCallbackListener() = default;

std::uint16_t OAuthCallbackListener::port() const { return state_->server->port(); }
std::uint64_t OAuthCallbackListener::sign_in_id() const { return state_->id; }
void OAuthCallbackListener::stop() { state_->shut_down(); }

void OAuthCallbackListener::wait_stopped() const {
  std::unique_lock lock(state_->mutex);
  state_->stopped_cv.wait(lock, [&] { return state_->stopped; });
}

}  // namespace quorix_core::account
